// Read downsampling before assembly: the generator against the standard's
// check value, determinism, depth caps by brute force over random cases,
// mates kept together, and the bucket sampling by start position.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/LehmerDraws.h"
#include "readdata/reads/ReadClip.h"

namespace {

// Reads and their clips; the reads stay where they are.
struct Clips {
    // Deques keep earlier reads and names at their addresses as more are added, so the clips' read
    // pointers and each qname stay valid.
    std::deque<Read> reads;
    std::deque<std::string> names;
    std::vector<ReadClip> clips;

    void add(const std::string& name, Locus pos, Locus end) {
        names.push_back(name);
        reads.emplace_back();
        Read& r = reads.back();
        r.qname = names.back().c_str();
        r.pos = pos;
        r.end = end;
        r.len = int32_t(end - pos);
        ReadClip c(&r);
        c.sloc = pos;
        c.eloc = end;
        clips.push_back(c);
    }
};

std::vector<std::string> namesOf(const std::vector<ReadClip>& v) {
    std::vector<std::string> n;
    for (const ReadClip& c : v) n.push_back(c.read->qname);
    return n;
}

GenomeLoc loc(int start, int stop) {
    GenomeLoc l;
    l.start = start;
    l.stop = stop;
    return l;
}

TEST(LehmerDraws, MatchesTheMinimalStandardGenerator) {
    LehmerDraws d;
    uint32_t v = 0;
    for (int i = 0; i < 10000; ++i) v = d.next();
    // The 10000th value that the C++ standard states for minstd_rand with its default seed, so a
    // default LehmerDraws starts from seed 1.
    EXPECT_EQ(v, 399268537u);
    // below(n) by rejection from x - 1, checked against the raw sequence
    LehmerDraws a;
    std::minstd_rand raw(1);
    // u runs over 2147483646 values. Rejecting the first 2147483646 % n leaves a multiple of n, so
    // each remainder is equally likely; for n = 4 that drops u = 0 and 1. raw must reject exactly
    // as below does, or the two sequences drift apart.
    for (size_t n : {1ul, 2ul, 4ul, 7ul, 1000ul, 1000003ul, 2147483646ul}) {
        for (int i = 0; i < 50; ++i) {
            uint64_t u;
            do u = raw() - 1;
            while (u < 2147483646u % n);
            EXPECT_EQ(a.below(n), u % n) << n;
        }
    }
    std::vector<int> f = {0, 1, 2, 3, 4, 5, 6, 7}, b = f;
    LehmerDraws s1, s2;
    s1.forwardShuffle(f.begin(), f.end());
    s2.backwardShuffle(b.begin(), b.end());
    EXPECT_TRUE(std::is_permutation(f.begin(), f.end(), b.begin()));
    std::minstd_rand r2(1);
    std::vector<int> g = {0, 1, 2, 3, 4, 5, 6, 7};
    // Swaps each element with one at or before it. i = 0 changes nothing yet uses a draw; a
    // shuffle that skipped it would pair the later swaps with the wrong values.
    for (size_t i = 0; i < g.size(); ++i) {  // no rejection below 8 but for n = 3, 5, 6, 7
        uint64_t u;
        do u = r2() - 1;
        while (u < 2147483646u % (i + 1));
        std::swap(g[i], g[u % (i + 1)]);
    }
    EXPECT_EQ(f, g);
}

TEST(DownSample2, SmallSetsAreKeptWhole) {
    Clips c;
    for (int i = 0; i < 10; ++i) c.add("r" + std::to_string(i), 100, 150);
    std::vector<bool> keep;
    AssemblerBase::downSample2(c.clips, keep, loc(100, 150), 10, false);
    EXPECT_EQ(keep, std::vector<bool>(10, true));
    // deeper than the cap nowhere: all kept too
    Clips d;
    // More reads than the cap in total, but the end is exclusive, so 100-110 and 110-120 do not
    // overlap and the depth is 1 throughout.
    for (int i = 0; i < 12; ++i) d.add("r" + std::to_string(i), 100 + 10 * i, 110 + 10 * i);
    AssemblerBase::downSample2(d.clips, keep, loc(100, 220), 2, false);
    EXPECT_EQ(keep, std::vector<bool>(12, true));
}

TEST(DownSample2, CapsIdenticalReadsTheSameWayEveryRun) {
    Clips c;
    for (int i = 0; i < 3; ++i) c.add("r" + std::to_string(i), 100, 150);
    std::vector<bool> first, again;
    AssemblerBase::downSample2(c.clips, first, loc(100, 150), 2, false);
    EXPECT_EQ(std::count(first.begin(), first.end(), true), 2);
    // Repeated calls must pick the same two reads, so the draws may not carry state from one call
    // to the next.
    for (int run = 0; run < 5; ++run) {
        AssemblerBase::downSample2(c.clips, again, loc(100, 150), 2, false);
        EXPECT_EQ(again, first);
    }
    std::vector<ReadClip> out = {c.clips[0]};
    AssemblerBase::downSample(c.clips, out, loc(100, 150), 2, false);
    ASSERT_EQ(out.size(), 3u);  // appended, not cleared
    // The element already in out comes first, then the kept clips in input order; r0 may appear
    // twice.
    std::vector<std::string> want = {"r0"};
    for (int i = 0; i < 3; ++i)
        if (first[size_t(i)]) want.push_back("r" + std::to_string(i));
    EXPECT_EQ(namesOf(out), want);
}

// Random regions: every position gets its cap when it has the candidates,
// mates are kept or dropped together, and repeated runs agree.
TEST(DownSample2, BruteForceCapsAndMates) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 200; ++trial) {
        Clips c;
        const int W = 30 + int(rng() % 100), n = 5 + int(rng() % 60), maxDepth = 1 + int(rng() % 8);
        const bool mates = trial % 2 == 1;
        for (int i = 0; i < n; ++i) {
            // Offsets run from -10 to W + 9. Negative ones are clamped to the region's start,
            // which piles reads up there, and the largest start beyond its end.
            const int a = int(rng() % unsigned(W + 20)) - 10, len = 5 + int(rng() % 40);
            // i / 2 pairs neighbours: clips 0 and 1 are p0, 2 and 3 are p1. With odd n the last
            // has no mate, and the mate check below stops short of it.
            const std::string name = mates ? "p" + std::to_string(i / 2) : "r" + std::to_string(i);
            c.add(name, Locus(std::max(a, 0) + 1000), Locus(std::max(a, 0) + 1000 + len));
        }
        std::vector<bool> keep, again;
        const GenomeLoc l = loc(1000, 1000 + W);
        AssemblerBase::downSample2(c.clips, keep, l, maxDepth, mates);
        AssemblerBase::downSample2(c.clips, again, l, maxDepth, mates);
        ASSERT_EQ(keep, again);
        ASSERT_EQ(keep.size(), c.clips.size());
        for (int p = l.start; p < l.stop; ++p) {
            int depth = 0, kept = 0;
            for (size_t i = 0; i < c.clips.size(); ++i)
                if (c.clips[i].sloc <= Locus(p) && Locus(p) < c.clips[i].eloc) {
                    ++depth;
                    kept += keep[i] ? 1 : 0;
                }
            // A lower bound only. A read kept for one position also covers its neighbours, and a
            // mate is kept along with it, so a position may end up above maxDepth.
            EXPECT_GE(kept, std::min(depth, maxDepth)) << "trial " << trial << " position " << p;
        }
        if (mates) {
            for (size_t i = 0; i + 1 < c.clips.size(); i += 2) EXPECT_EQ(keep[i], keep[i + 1]) << trial;
        }
    }
}

TEST(DownSampleByPosition, RatioOneAndSmallBuckets) {
    Clips c;
    for (int i = 0; i < 8; ++i) c.add("r" + std::to_string(i), Locus(100 + i), Locus(150 + i));
    std::vector<ReadClip> out;
    int median = -7;
    AssemblerBase::downSampleByPosition(c.clips, out, loc(100, 200), 1, median, {100, 150}, false);
    EXPECT_EQ(namesOf(out), namesOf(c.clips));
    EXPECT_EQ(median, -7);
    Clips d;
    for (int i = 0; i < 6; ++i) d.add("a" + std::to_string(i), 100, 150);  // one deep bucket
    for (int i = 0; i < 2; ++i) d.add("b" + std::to_string(i), 101, 151);
    for (int i = 0; i < 2; ++i) d.add("c" + std::to_string(i), 102, 152);
    // N 10, ratio 2: target 5 over B = 3 buckets (region end 103): counts
    // 2, 2, 6; cap 5/3 = 1, 2 >= 1 stops: cap 1 for every bucket.
    AssemblerBase::downSampleByPosition(d.clips, out, loc(100, 103), 2, median, {100, 150}, false);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].read->qname[0], 'a');
    EXPECT_EQ(out[1].read->qname[0], 'b');
    EXPECT_EQ(out[2].read->qname[0], 'c');
    // The kept reads start at 100, 101 and 102, so over 100-150 the depth is 1, 2, then 3 for 48
    // positions: median 3.
    EXPECT_EQ(median, 3);
}

TEST(DownSampleByPosition, SmallBucketsKeptWholeInInputOrder) {
    Clips c;
    // buckets 0: a0 a1 (2), 1: b0 (1), 2: x0..x19 (20); N 23, ratio 2: T 11,
    // B 3. Sorted counts 1, 2, 20: cap 11/3 = 3, 1 < 3: R 10, K 2; cap 5,
    // 2 < 5: R 8, K 1; cap 8, 20 >= 8: cap 8.
    c.add("a0", 100, 150);
    c.add("b0", 101, 151);
    c.add("a1", 100, 150);
    for (int i = 0; i < 20; ++i) c.add("x" + std::to_string(i), 102, 152);
    std::vector<ReadClip> out, again;
    int median = 0;
    AssemblerBase::downSampleByPosition(c.clips, out, loc(100, 103), 2, median, {100, 150}, false);
    ASSERT_EQ(out.size(), 11u);
    const std::vector<std::string> got = namesOf(out);
    // Output goes bucket by bucket, so a1 comes ahead of b0 although it was added later.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3), (std::vector<std::string>{"a0", "a1", "b0"}));
    // 2 + 1 + 8 = 11 clips overlap from 102 to 150, while positions 100 and 101 have depth 2 and
    // 3.
    EXPECT_EQ(median, 11);
    AssemblerBase::downSampleByPosition(c.clips, again, loc(100, 103), 2, median, {100, 150}, false);
    EXPECT_EQ(namesOf(again), got);
}

TEST(DownSampleByPosition, MatesKeptTogether) {
    Clips c;
    // First mates cycle through 5 starts and second mates through 7, so the buckets of the two
    // ends group the pairs differently and sampling each bucket alone would split pairs.
    for (int i = 0; i < 40; ++i) c.add("p" + std::to_string(i), Locus(100 + i % 5), Locus(150 + i % 5));
    for (int i = 0; i < 40; ++i) c.add("p" + std::to_string(i), Locus(300 + i % 7), Locus(350 + i % 7));
    std::vector<ReadClip> out;
    int median = 0;
    AssemblerBase::downSampleByPosition(c.clips, out, loc(100, 400), 4, median, {100, 400}, true);
    std::map<std::string, int> seen;
    for (const ReadClip& r : out) seen[r.read->qname] += 1;
    EXPECT_FALSE(seen.empty());
    for (const auto& kv : seen) EXPECT_EQ(kv.second, 2) << kv.first;
    // input order
    size_t j = 0;
    // j advances only on the next expected clip, so it reaches out.size() only if out is a
    // subsequence of the input. Unlike the unpaired case above, the output is not grouped by
    // start.
    for (const ReadClip& r : c.clips)
        if (j < out.size() && out[j].read == r.read) ++j;
    EXPECT_EQ(j, out.size());
}

TEST(DownSampleByPosition, NoBucketsOrNoWindowKeepEverything) {
    Clips c;
    for (int i = 0; i < 10; ++i) c.add("r" + std::to_string(i), 500, 550);
    std::vector<ReadClip> out;
    int median = -3;
    // no clip starts before the region's end
    AssemblerBase::downSampleByPosition(c.clips, out, loc(100, 400), 2, median, {100, 150}, false);
    EXPECT_EQ(namesOf(out), namesOf(c.clips));
    EXPECT_EQ(median, -3);
    // an empty median window
    AssemblerBase::downSampleByPosition(c.clips, out, loc(400, 600), 2, median, {150, 150}, false);
    EXPECT_EQ(namesOf(out), namesOf(c.clips));
    EXPECT_EQ(median, -3);
    // ratio 0: target 0, nothing kept
    AssemblerBase::downSampleByPosition(c.clips, out, loc(400, 600), 0, median, {500, 550}, false);
    // out still held 10 clips from the call above, so this also shows that it is replaced, unlike
    // in downSample, which appends. The median is written this time: depth 0 over the window.
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(median, 0);
}

TEST(DownSampleByPosition, CoverageForm) {
    Clips c;
    for (int i = 0; i < 200; ++i) c.add("r" + std::to_string(i), Locus(1000 + i % 100), Locus(1100 + i % 100));
    std::vector<ReadClip> out;
    // Lmax 100, region 100: B 200 buckets, 100 of them empty; target
    // 200 * 50 / 100 = 100: one clip of every start.
    AssemblerBase::downSampleByPosition(c.clips, out, 100, 50, false);
    ASSERT_EQ(out.size(), 100u);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].read->pos, Locus(1000 + i));
    // a target below the number of starts still keeps one clip per start
    AssemblerBase::downSampleByPosition(c.clips, out, 100, 10, false);
    // The target is 200 * 10 / 100 = 20, but 100 buckets are occupied and none of them is emptied.
    EXPECT_EQ(out.size(), 100u);
    AssemblerBase::downSampleByPosition(c.clips, out, 100, 1000, false);
    // A target of 2000 exceeds the 200 clips, so all are kept.
    EXPECT_EQ(out.size(), 200u);
    Clips none;
    AssemblerBase::downSampleByPosition(none.clips, out, 100, 10, false);
    // With no clips there is no longest length to work from; the result is an empty list, not the
    // previous 200.
    EXPECT_TRUE(out.empty());
}

}  // namespace
