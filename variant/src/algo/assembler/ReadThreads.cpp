// Threading read clips and the reference through a k-mer path graph.
#include <string_view>
#include <unordered_map>

#include "algo/assembler/MultiKmerAssembler.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

namespace {

struct SeedHit {
    int32_t edge;
    int64_t offset;
};

// Every (k + 1)-base substring of the valid edges; a repeated one keeps its
// last place (highest edge, then highest offset).
class SeedIndex {
public:
    // Stores views rather than copies of the path sequences, so the graph must outlive the index
    // and its sequences must not change meanwhile.
    explicit SeedIndex(const GRAPH::KmerPathGraph& graph) : graph_(graph), seedSize_(size_t(graph.k) + 1) {
        for (size_t e = 0; e < graph.paths.size(); ++e) {
            const GRAPH::KmerPath& p = graph.paths[e];
            if (p.not_valid || p.seq.size() <= size_t(graph.k)) continue;
            // Plain assignment lets a later place overwrite an earlier one. With k = 4 a 7-base
            // sequence yields seeds at offsets 0, 1 and 2.
            for (size_t o = 0; o + seedSize_ <= p.seq.size(); ++o)
                seeds_[std::string_view(p.seq).substr(o, seedSize_)] = {int32_t(e), int64_t(o)};
        }
    }

    // Exact alignments of the seeds of q[start, end), each extended along its
    // edge; the next seed overlaps an alignment's last k bases.
    void align(const char* q, int start, int end, std::vector<SeedAlign>& aligns) const {
        aligns.clear();
        const int S = int(seedSize_), k = graph_.k;
        for (int p = start; p + S <= end;) {
            const auto it = seeds_.find(std::string_view(q + p, seedSize_));
            if (it == seeds_.end()) {
                ++p;
                continue;
            }
            const std::string& seq = graph_.paths[size_t(it->second.edge)].seq;
            SeedAlign a;
            a.soff = p;
            a.eoff = p + S;
            a.edge = it->second.edge;
            a.estart = int32_t(it->second.offset);
            a.eend = a.estart + S;
            // Extension runs to the right only, until the query stretch or the edge ends or a base
            // differs.
            while (a.eoff < end && size_t(a.eend) < seq.size() && q[a.eoff] == seq[size_t(a.eend)]) {
                ++a.eoff;
                ++a.eend;
            }
            aligns.push_back(a);
            // Backing up k bases makes the next seed hold exactly one new base, so it can match an
            // edge that shares those k bases. With k = 4, an alignment of [0, 9) is followed by a
            // seed at 5. An alignment spans at least k + 1 bases, so p still advances.
            p = a.eoff - k;
        }
    }

private:
    const GRAPH::KmerPathGraph& graph_;
    size_t seedSize_;
    std::unordered_map<std::string_view, SeedHit> seeds_;
};

// The longest run of chained alignments (the first of equal spans).
void threadFromAligns(const std::vector<SeedAlign>& aligns, int k, ReadThread& t) {
    t.edges.clear();
    size_t best = 0, bestEnd = 0;
    // Lies below any real span, so the first run is always taken and a negative value afterwards
    // means there were no alignments.
    int bestSpan = -1;
    for (size_t i = 0; i < aligns.size();) {
        // Alignments i to j - 1 form one run while each starts k bases before the previous end.
        // With k = 4, [0, 9), [5, 14) and [20, 27) split into runs spanning 14 and 7, and the
        // first gives the thread two edges with soff 0 and eoff 14.
        size_t j = i + 1;
        while (j < aligns.size() && aligns[j].soff + k == aligns[j - 1].eoff) ++j;
        const int span = aligns[j - 1].eoff - aligns[i].soff;
        if (span > bestSpan) {
            bestSpan = span;
            best = i;
            bestEnd = j;
        }
        i = j;
    }
    if (bestSpan < 0) return;
    for (size_t i = best; i < bestEnd; ++i) t.edges.push_back(uint64_t(aligns[i].edge));
    t.edgeOffset = aligns[best].estart;
    t.soff = aligns[best].soff;
    t.eoff = aligns[bestEnd - 1].eoff;
}

}  // namespace

void MultiKmerAssembler::mapReads2Graph(const GRAPH::KmerPathGraph& graph, const std::vector<ReadClip>& clips,
                                        std::vector<ReadThread>& threads) {
    threads.clear();
    // Clearing before resizing gives fresh threads; threadFromAligns does not reset the offsets
    // when a clip has no alignment.
    threads.resize(clips.size());
    const SeedIndex index(graph);
    std::vector<SeedAlign> aligns;
    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& c = clips[i];
        // The clip bounds index the whole read's bases, so the thread's soff and eoff are read
        // positions, not distances from the clip start.
        index.align(reinterpret_cast<const char*>(c.read->getBases()), c.soff, c.eoff, aligns);
        threadFromAligns(aligns, graph.k, threads[i]);
    }
}

bool MultiKmerAssembler::mapRef2Graph(const GRAPH::KmerPathGraph& graph, const char* ref, int length,
                                      ReadThread& thread) {
    thread.edges.clear();
    thread.soff = 0;
    thread.eoff = length;
    // Too short to hold one seed, which counts as success with no edges.
    if (length < graph.k + 1) return true;
    const SeedIndex index(graph);
    std::vector<SeedAlign> aligns;
    index.align(ref, 0, length, aligns);
    for (size_t i = 0; i < aligns.size(); ++i) {
        // Unlike a read, which keeps its best run, the reference must form a single chain. On a
        // break the edges found so far stay in the thread.
        if (i > 0 && aligns[i - 1].eoff != aligns[i].soff + graph.k) return false;
        thread.edges.push_back(uint64_t(aligns[i].edge));
    }
    return true;
}

void MultiKmerAssembler::pairReadClips(const std::vector<ReadClip>& clips, std::vector<int32_t>& mates) {
    mates.assign(clips.size(), -1);
    std::unordered_map<std::string_view, int32_t> byName;
    for (size_t i = 0; i < clips.size(); ++i) {
        const Read& r = *clips[i].read;
        // Secondary, duplicate and supplementary records keep -1 and never enter the name map, so
        // they cannot take the place of a primary read with the same name.
        if (r.flag & (0x100 | 0x400 | 0x800)) continue;
        // The first clip of a name is stored; a later one finds it here and the two are linked
        // both ways. A null name becomes an empty one because a string_view cannot be built from a
        // null pointer.
        const auto [it, added] = byName.emplace(std::string_view(r.qname ? r.qname : ""), int32_t(i));
        if (added) continue;
        mates[i] = it->second;
        mates[size_t(it->second)] = int32_t(i);
    }
}

void MultiKmerAssembler::indexThreadsByStartEdge(const GRAPH::KmerPathGraph& graph,
                                                 const std::vector<ReadThread>& threads,
                                                 std::vector<std::vector<uint64_t>>& byStartEdge) {
    byStartEdge.clear();
    byStartEdge.resize(graph.paths.size());
    // The emptiness test must precede front(). Thread numbers are added in ascending order within
    // each edge.
    for (size_t t = 0; t < threads.size(); ++t)
        if (!threads[t].empty() && threads[t].front() < byStartEdge.size()) byStartEdge[threads[t].front()].push_back(t);
}

void MultiKmerAssembler::dropMatesWithoutThreads(const std::vector<ReadThread>& threads, std::vector<int32_t>& mates) {
    for (size_t i = 0; i < mates.size(); ++i) {
        const int32_t j = mates[i];
        if (j < 0) continue;
        // Mate numbers also index threads, so both vectors must come from the same clips in the
        // same order. A pair survives only if both ends have a thread.
        if (threads[i].empty() || threads[size_t(j)].empty()) {
            mates[i] = -1;
            mates[size_t(j)] = -1;
        }
    }
}
