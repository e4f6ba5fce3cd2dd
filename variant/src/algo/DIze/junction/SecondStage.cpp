/*
 * Searches the clip records for partners across a breakpoint, one task per record. A task
 * reverse-complements its record into per-thread scratch, builds a seed index and tries the
 * records after it in scan order until the first match. The match is stored under a lock by contig
 * and index, in the map type that the breakend passes of PairResolve.cpp walk. The tasks share the
 * parameters, result and progress by reference, so these must outlive the futures.
 */
#include "algo/DIze/junction/SecondStage.h"

#include <algorithm>
#include <cstdio>
#include <future>

#include "algo/DIze/junction/JunctionMatch.h"
#include "base/proc/CrashHandler.h"
#include "base/ThreadCoop.h"

void SecondStageProgress::advance(uint64_t count) {
    if (count == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t old = done_;
    done_ += count;
    if (total_ == 0) return;
    const uint64_t pOld = old * 100 / total_, pNew = done_ * 100 / total_;
    // Prints only when a 5% step is crossed: 4% to 5% prints, 12% to 14% does not. pNew is
    // therefore at least 5 below, so the division by it is sound, and the min keeps the unsigned
    // 100 - pNew from wrapping.
    if (pNew / 5 <= pOld / 5) return;
    const double elapsed = currentTimeSeconds() - start_;
    const double remaining = elapsed / double(pNew) * double(100 - std::min<uint64_t>(pNew, 100));
    std::fprintf(stderr,
                 "DIze 2nd stage: progress %d%%, elapsed %.1fs, est remaining %.1fs, cur mem %dMB, peak mem %dMB\n",
                 int(pNew), elapsed, remaining, int(getCurrentRss() >> 20), int(getPeakRss() >> 20));
}

uint64_t SecondStageProgress::done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
}

namespace {

// The reverse-complemented record and its seed index, made once per thread
// and reused by its later tasks.
struct TaskScratch {
    std::vector<BASE_BIN_TYPE> words;
    PackedSeedIndex index;
};

TaskScratch& taskScratch() {
    // Being per thread, the buffers need no lock, but their content lasts only until the thread's
    // next task overwrites it.
    static thread_local TaskScratch scratch;
    return scratch;
}

// Records after (it, index) in scan order, over the contigs of the index.
uint64_t laterRecords(const SecondStageParams& p, ClipPointerLists::const_iterator it, uint32_t index) {
    // Expects index to lie inside the list, or the unsigned subtraction wraps. In a list of 5,
    // index 1 leaves 3 records.
    uint64_t n = it->second.size() - index - 1;
    for (auto v = std::next(it); v != p.clipMap->end(); ++v)
        if (p.contigIndex->count(v->first)) n += v->second.size();
    return n;
}

}  // namespace

void pairBreakendsTask(ClipPointerLists::const_iterator it, uint32_t index, const SecondStageParams& p,
                       BreakendPairs& out, SecondStageProgress& progress) {
    PointMtStruct& r = *it->second[index];
    if (!r.isActive(*p.groups) || int64_t(r.rct) <= p.minSupport) return;
    const auto own = p.contigIndex->find(it->first);
    if (own == p.contigIndex->end()) return;
    const uint32_t k1 = uint32_t(own->second);
    const int n = r.length();
    TaskScratch& scratch = taskScratch();
    const size_t words = std::max<size_t>(p.bufferWords, packedWords(size_t(n)));
    if (scratch.words.size() < words) scratch.words.resize(words);
    int len1 = 0;
    buildSeedIndex(r, int(p.k), scratch.words.data(), len1, scratch.index);
    if (n < int(p.minLength)) return;
    const int offset = int(packedWords(size_t(n)) * BASE_PER_DATA) - n;
    // Together with the candidate's altLength below, this makes the required length passed to
    // matchSeededClip no shorter than either clip.
    const int minLen = std::max<int>(int(p.minLength), r.altLength);
    std::unique_ptr<BNDIndex> found;
    for (auto v = it; v != p.clipMap->end() && !found; ++v) {
        const auto j = p.contigIndex->find(v->first);
        if (j == p.contigIndex->end()) continue;
        const uint32_t k2 = uint32_t(j->second);
        // Starting after the record itself in its own contig means that two records are compared
        // once, from the earlier one.
        for (size_t q = v == it ? index + 1 : 0; q < v->second.size(); ++q) {
            PointMtStruct& o = *v->second[q];
            if (k2 == k1) {
                // The smaller position is subtracted from the larger so that the unsigned
                // difference cannot wrap. The distance limits apply within one contig only.
                const uint64_t d = o.pos > r.pos ? o.pos - r.pos : r.pos - o.pos;
                if (d <= p.minDist || d > p.maxDist) continue;
            }
            if (o.seedOffset < 0) continue;
            // The match, shift and position are set up anew for each candidate, so a failed
            // attempt leaves nothing behind for the next.
            SeededMatch m;
            int shift = p.shiftStart;
            // An 'R' position is the base after the last aligned one, so 501 becomes 500. pos2
            // below is converted in the same way.
            int pos1 = int(r.side == 'R' ? r.pos - 1 : r.pos);
            if (matchSeededClip(scratch.words.data(), n, o.bases, o.length(), o.seedMid, scratch.index,
                                o.seedOffset, int(p.k), std::max<int>(minLen, o.altLength), r.refLength,
                                int(p.minFlank), m, shift, r.side, pos1) != 0)
                continue;
            found = std::make_unique<BNDIndex>();
            BNDIndex& b = *found;
            // The pair borrows both records, so the lists that hold them must stay in place while
            // pairs exist.
            b.first = &r;
            b.second = &o;
            b.contig1 = k1;
            b.contig2 = k2;
            b.pos1 = uint32_t(pos1);
            b.pos2 = o.side == 'R' ? o.pos - 1 : o.pos;
            b.shift = shift;
            b.support1 = uint32_t(m.left);
            b.support2 = uint32_t(m.right);
            extractPackedWindow(shift, scratch.words.data(), m.start1, m.total, r.refLength, r.side == 'L',
                                o.side == 'R', b.seq1, b.seq2, offset);
            break;
        }
    }
    if (found) {
        // The lock covers only the insertion, which leaves the matching itself parallel.
        std::lock_guard<std::mutex> lock(out.mutex);
        out.pairs[it->first][index].push_back(std::move(found));
    }
    // Counts all later records as done, even when a match ended the search early.
    progress.advance(laterRecords(p, it, index));
}

std::vector<std::future<void>> startSecondStage(thread_coop* pool, const SecondStageParams& params,
                                               BreakendPairs& out, SecondStageProgress& progress) {
    std::vector<std::future<void>> tasks;
    for (auto it = params.clipMap->begin(); it != params.clipMap->end(); ++it)
        for (uint32_t i = 0; i < it->second.size(); ++i)
            tasks.push_back(coop_async(pool, [it, i, &params, &out, &progress] {
                pairBreakendsTask(it, i, params, out, progress);
            }));
    return tasks;
}

void runSecondStage(thread_coop* pool, const SecondStageParams& params, BreakendPairs& out,
                    SecondStageProgress& progress) {
    std::vector<std::future<void>> tasks = startSecondStage(pool, params, out, progress);
    // Waiting here keeps the caller's referenced objects valid for as long as any task uses them.
    coop_wait_all(pool, tasks);
}

// Frees the pairs but keeps the contig and index keys, and leaves the borrowed clip records
// untouched.
void releasePairs(BreakendPairMap& pairs) {
    for (auto& [contig, byIndex] : pairs)
        for (auto& [index, list] : byIndex) list.clear();
}
