// Haplotypes by following the reads through a k-mer path graph: paths grow
// from the graph's sources along unique successors, then along read pairs
// whose mate continues past the path's end, then along single reads; each
// finished path is scored by the read support of its weakest junction.
#pragma once

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "algo/assembler/graph/KmerPathGraph.h"
#include "algo/assembler/ReadThread.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

namespace pathtrace {

using Edges = std::vector<uint64_t>;

// One path under construction. It can be copied as a whole when the path branches, so each branch
// keeps the reads placed so far and the pairs still waiting. The path may only be appended to,
// because offsets, positions and settled all index into it.
struct TracedPathInfo {
    // Path indexes of the first edge of a read's thread and of its mate's thread; matePos stays -1
    // for a read placed alone.
    struct Match {
        int32_t pos = 0;
        int32_t matePos = -1;
    };
    Edges path;
    std::vector<int64_t> offsets;  // start of each path edge in the path sequence
    int64_t seqLen = 0;
    // Keyed by clip index; a pair is held under one read, with the other reached through mates.
    std::map<int32_t, Match> matched;
    std::map<int32_t, int32_t> candidates;  // forward reads of pairs whose mate is not on the path yet
    int32_t settled = 0;  // first path edge where new threads are looked for
};

inline void printEdges(const Edges& e, bool commaAfter) {
    for (size_t i = 0; i < e.size(); ++i) {
        if (commaAfter)
            fprintf(stderr, "%d,", int(e[i]));
        else
            fprintf(stderr, i == 0 ? "%d" : ",%d", int(e[i]));
    }
}

// The first index >= from where run occurs contiguously in path, or -1.
inline int findRun(const Edges& path, const Edges& run, int from) {
    // An empty run would otherwise match at once. For path 4 5 6 5 6 and run 5 6, a search from 2
    // returns 3.
    if (run.empty()) return -1;
    for (size_t q = size_t(std::max(from, 0)); q + run.size() <= path.size(); ++q)
        if (std::equal(run.begin(), run.end(), path.begin() + long(q))) return int(q);
    return -1;
}

// Holds the work list, the finished paths and the reads already spent. A caller seeds pending with
// non-empty paths that have been through matchReadsAfterExtend, then passes them to extendByPair
// until pending is empty; getScore is meant for the paths in traced.
class PathTrace {
public:
    PathTrace(const std::vector<ReadClip>& clips, const GRAPH::KmerPathGraph& graph,
              const std::vector<ReadThread>& threads, const std::vector<std::vector<uint64_t>>& threadsByStartEdge,
              const std::vector<int32_t>& mates, bool debug)
        : clips(clips), graph(graph), threads(threads), threadsByStartEdge(threadsByStartEdge), mates(mates),
          debug(debug) {}

    // 0x10 is the SAM flag bit for a read on the reverse strand.
    bool isReadNeg(size_t r) const { return (clips[r].read->flag & 0x10) != 0; }
    const char* nameOf(size_t r) const { return clips[r].read->qname ? clips[r].read->qname : ""; }

    // Brings the bookkeeping up to date with the path and must run after every append, before
    // insert sizes or scores are computed. It places reads whose whole thread lies on the path,
    // then tries to complete waiting pairs, and last moves the search window forward.
    void matchReadsAfterExtend(TracedPathInfo& p) {
        // Computes only the missing offsets. Edges overlap by k bases: with k = 10 and edges of 50
        // and 30 bases, the offsets are 0 and 40 and seqLen is 70.
        while (p.offsets.size() < p.path.size()) {
            const size_t i = p.offsets.size();
            p.offsets.push_back(i == 0 ? 0
                                       : p.offsets[i - 1] + int64_t(graph.paths[p.path[i - 1]].seq.size()) - graph.k);
        }
        p.seqLen = p.path.empty() ? 0 : p.offsets.back() + int64_t(graph.paths[p.path.back()].seq.size());
        for (size_t j = size_t(p.settled); j < p.path.size(); ++j) {
            for (uint64_t r64 : threadsByStartEdge[p.path[j]]) {
                const int32_t r = int32_t(r64);
                const int32_t m = mates[size_t(r)];
                // A pair enters through its forward read; the reverse read is looked up later
                // through mates.
                if (m >= 0 && isReadNeg(size_t(r))) continue;
                // Edges inside the window are scanned again on each call, so reads already placed,
                // waiting or spent must be passed over.
                if (p.matched.count(r) || p.candidates.count(r) || usedReads.count(uint64_t(r))) continue;
                const int pos = findRun(p.path, threads[size_t(r)].edges, p.settled);
                if (pos < 0) continue;
                if (m < 0 || threads[size_t(m)].empty()) {
                    p.matched[r] = {pos, -1};
                    // A single read is spent as soon as it is placed, so no path handled later can
                    // claim it. A pair is spent only once its mate is found.
                    usedReads.insert(uint64_t(r));
                    if (debug) {
                        fprintf(stderr, "Add new matched single read RC%d %s ", r, nameOf(size_t(r)));
                        printEdges(threads[size_t(r)].edges, false);
                        fputc('\n', stderr);
                    }
                } else {
                    p.candidates[r] = pos;
                    if (debug) {
                        fprintf(stderr, "Add new candidate pair RC%d-%d %s ", r, m, nameOf(size_t(r)));
                        printEdges(threads[size_t(r)].edges, false);
                        fputs(" => ", stderr);
                        printEdges(threads[size_t(m)].edges, false);
                        fputc('\n', stderr);
                    }
                }
            }
        }
        for (auto it = p.candidates.begin(); it != p.candidates.end();) {
            const int32_t r = it->first, m = mates[size_t(r)];
            // The mate is searched from the forward read's position onward. usedReads is not
            // consulted, so a pair waiting on several branches can be completed on each of them.
            const int q = m >= 0 ? findRun(p.path, threads[size_t(m)].edges, it->second) : -1;
            if (q < 0) {
                ++it;
                continue;
            }
            p.matched[r] = {it->second, q};
            usedReads.insert(uint64_t(r));
            usedReads.insert(uint64_t(m));
            if (debug) {
                fprintf(stderr, "Found match for candidate pair RC%d-%d %s ", r, m, nameOf(size_t(r)));
                printEdges(threads[size_t(r)].edges, false);
                fputs(" => ", stderr);
                printEdges(threads[size_t(m)].edges, false);
                fputc('\n', stderr);
            }
            it = p.candidates.erase(it);
        }
        // Drops leading edges from the window while a read of readLen bases starting at the edge's
        // first base would end before the path does. With offsets 0, 100, 200 and seqLen 240,
        // settled moves to 1, since 150 < 240, and stays there, since 250 is not. The last edge is
        // never dropped.
        while (size_t(p.settled) + 1 < p.offsets.size() && p.offsets[size_t(p.settled)] + readLen < p.seqLen)
            ++p.settled;
    }

    // The index of path from which mate continues past the path's end, or -1.
    static int join(const Edges& path, const Edges& mate, int from) {
        if (mate.empty()) return -1;
        for (size_t q = size_t(std::max(from, 0)); q < path.size(); ++q) {
            if (path[q] != mate.front()) continue;
            const size_t n = path.size() - q;
            if (mate.size() <= n) continue;  // on the path already (resolved when placed)
            // The path's tail from q must equal the mate's beginning. Path 1 2 3 and mate 2 3 7
            // join at 1, leaving edge 7 as the extension.
            if (std::equal(path.begin() + long(q), path.end(), mate.begin())) return int(q);
        }
        return -1;
    }

    // Distance between the two reads' starts in path coordinates, plus readLen: starts at 100 and
    // 300 give 350. Both indexes need their offsets filled in.
    int getISize(const TracedPathInfo& p, const ReadThread& rt, int pos, const ReadThread& mt, int q) const {
        assert(p.path[size_t(pos)] == rt.front() && "pathInfo.path[rt_idx] == rt.front()");
        return int(readLen - (rt.edgeOffset + p.offsets[size_t(pos)] - rt.soff) +
                   (mt.edgeOffset + p.offsets[size_t(q)] - mt.soff));
    }

    // Adds x unless an entry already holds it; true when added or replacing.
    static bool mergeExtension(std::vector<Edges>& list, const Edges& x) {
        // Keeps the list free of entries that are prefixes of one another. With 7 in the list, 7 9
        // replaces it and a later 7 is refused, while 7 8 is added as a second branch.
        for (Edges& e : list) {
            if (e.size() < x.size() && std::equal(e.begin(), e.end(), x.begin())) {
                e = x;
                return true;
            }
            if (e.size() >= x.size() && std::equal(x.begin(), x.end(), e.begin())) return false;
        }
        list.push_back(x);
        return true;
    }

    void printPath(const char* what, const TracedPathInfo& p) const {
        if (!debug) return;
        fputs(what, stderr);
        printEdges(p.path, true);
        fputc('\n', stderr);
    }

    // Takes over the path and either puts it, or one copy per branch, back into pending, or moves
    // it to traced. Waiting pairs are tried before other forward reads, which are used only when
    // no pair gives an extension.
    void extendByPair(std::unique_ptr<TracedPathInfo> p) {
        printPath("extendByPair for path : ", *p);
        bool grew = false;
        for (;;) {
            const GRAPH::KmerNode& end = graph.kmers[size_t(graph.paths[p->path.back()].end_kmer_id)];
            if (end.out_paths.size() != 1) break;
            const uint64_t e = uint64_t(end.out_paths[0]);
            // Stops before an edge the path already holds; a cycle of unique successors would
            // otherwise never end.
            if (std::find(p->path.begin(), p->path.end(), e) != p->path.end()) break;
            p->path.push_back(e);
            grew = true;
        }
        if (grew) {
            printPath("After extendByGraph : ", *p);
            matchReadsAfterExtend(*p);
        }
        std::vector<Edges> ext;
        for (const auto& [r, pos] : p->candidates) {
            const int32_t m = mates[size_t(r)];
            const ReadThread& T = threads[size_t(m)];
            const int q = join(p->path, T.edges, pos);
            if (q < 0) continue;
            const int isize = getISize(*p, threads[size_t(r)], pos, T, q);
            // Appending x puts the whole mate on the path, so the next matching completes this
            // pair and it does not ask for the same extension again.
            const Edges x(T.edges.begin() + long(p->path.size() - size_t(q)), T.edges.end());
            if (debug) {
                fprintf(stderr, "RC%d=>RC%d ", r, m);
                printEdges(T.edges, false);
                fputs(" candidate:", stderr);
                printEdges(x, false);
                fprintf(stderr, " isize=%d ", isize);
            }
            // Accepts insert sizes within two deviations, bounds excluded: with 350 and 150, from
            // 51 to 649.
            if (!(std::fabs(double(isize - insertMean)) / insertSd < 2.0)) {
                if (debug) fputs(" skipped due to isize\n", stderr);
                continue;
            }
            const bool added = mergeExtension(ext, x);
            if (debug) fprintf(stderr, " selected %s\n", added ? " added " : "");
        }
        if (ext.empty()) {
            // Goes from the earliest window edge and stops after the first one that yields an
            // extension, so reads overlapping more of the path's tail take precedence.
            for (size_t i = size_t(p->settled); i < p->path.size() && ext.empty(); ++i) {
                for (uint64_t r64 : threadsByStartEdge[p->path[i]]) {
                    const int32_t r = int32_t(r64);
                    if (isReadNeg(size_t(r)) || p->matched.count(r) || p->candidates.count(r) ||
                        usedReads.count(r64))
                        continue;
                    const Edges& t = threads[size_t(r)].edges;
                    const size_t n = p->path.size() - i;
                    if (t.size() <= n || !std::equal(p->path.begin() + long(i), p->path.end(), t.begin())) continue;
                    // Spent even if its extension adds nothing new, so a read can drive this step
                    // only once across all paths.
                    usedReads.insert(r64);
                    const Edges x(t.begin() + long(n), t.end());
                    const bool added = mergeExtension(ext, x);
                    if (debug) {
                        fprintf(stderr, "RC%d=> ", r);
                        printEdges(t, false);
                        fputs(" candidate:", stderr);
                        printEdges(x, false);
                        fprintf(stderr, "%s\n", added ? " added " : "");
                    }
                }
            }
        }
        if (ext.size() == 1) {
            p->path.insert(p->path.end(), ext[0].begin(), ext[0].end());
            printPath("extend to path : ", *p);
            matchReadsAfterExtend(*p);
            pending.push_front(std::move(p));
        } else if (ext.size() > 1) {
            for (const Edges& x : ext) {
                // Each branch extends its own copy. They are matched in turn, so an earlier branch
                // claims single reads first, while the branch pushed last is extended first.
                auto copy = std::make_unique<TracedPathInfo>(*p);
                copy->path.insert(copy->path.end(), x.begin(), x.end());
                printPath("extend to path : ", *copy);
                matchReadsAfterExtend(*copy);
                pending.push_front(std::move(copy));
            }
        } else {
            traced.push_back(std::move(p));
            if (debug) fprintf(stderr, "Traced path %d : ", int(traced.size()));
            printPath("", *traced.back());
        }
    }

    double getScore(const TracedPathInfo& p) const {
        assert(!p.path.empty() && "pathInfo.path.size() > 0");
        // A single edge has no junction, so its score is the mean read depth: 8 placed reads of
        // 150 bases on 600 bases give 2.
        if (p.path.size() == 1) {
            size_t n = 0;
            for (const auto& [r, m] : p.matched) n += 1 + (m.matePos >= 0);
            return double(n) * double(readLen) / double(p.seqLen);
        }
        std::vector<int> junctions(p.path.size() - 1, 0);
        // Junction j lies between path edges j and j + 1. A thread of 3 edges placed at 1 supports
        // junctions 1 and 2; a thread of one edge supports none.
        auto count = [&](size_t thread, int32_t at) {
            const size_t len = threads[thread].size();
            for (size_t j = size_t(at); len >= 2 && j + 1 < size_t(at) + len && j < junctions.size(); ++j)
                ++junctions[j];
        };
        for (const auto& [r, m] : p.matched) {
            count(size_t(r), m.pos);
            if (m.matePos >= 0 && mates[size_t(r)] >= 0) count(size_t(mates[size_t(r)]), m.matePos);
        }
        // One junction that no placed read crosses brings the whole path down to 0.
        return double(*std::min_element(junctions.begin(), junctions.end()));
    }

    const std::vector<ReadClip>& clips;
    const GRAPH::KmerPathGraph& graph;
    const std::vector<ReadThread>& threads;
    const std::vector<std::vector<uint64_t>>& threadsByStartEdge;
    const std::vector<int32_t>& mates;
    // Fixed values, not measured from the reads. readLen also sets the search window and the depth
    // score, not just the insert size.
    const int64_t insertMean = 350;
    const double insertSd = 150.0;
    const int64_t readLen = 150;
    const bool debug;
    std::deque<std::unique_ptr<TracedPathInfo>> traced;
    std::deque<std::unique_ptr<TracedPathInfo>> pending;
    // Clip indexes shared by all paths and never removed, so a read spent on one path stays
    // unavailable to later single-read steps.
    std::set<uint64_t> usedReads;
};

}  // namespace pathtrace
