/*
 * Turns the reads' threads through a k-mer path graph into candidate haplotypes and passes them on
 * for alignment. The thread tables are built first, then each source edge seeds one path, and a
 * PathTrace extends the paths of a work list until none is left. Finished paths are scored,
 * sorted, cut to maxHapCnt and spelled out as bases. All paths share the tracer's set of used
 * reads, so the order in which they are worked on affects which reads support which path.
 */
#include "algo/assembler/PathTrace.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/assembler/HaplotypeCigar.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

using pathtrace::Edges;
using pathtrace::PathTrace;
using pathtrace::TracedPathInfo;
using pathtrace::printEdges;

void MultiKmerAssembler::tracePaths(const std::vector<ReadClip>& clips, const GRAPH::ReadSequenceList& list,
                                    const GRAPH::KmerPathGraph& graph, const Haplotype& ref,
                                    AssemblyResultSet& result) {
    const bool verbose = (debugFlags & 4) != 0;
    std::vector<int32_t> mates;
    std::vector<ReadThread> threads;
    std::vector<std::vector<uint64_t>> byStart;
    pairReadClips(clips, mates);
    mapReads2Graph(graph, clips, threads);
    ReadThread refThread;
    if (verbose) mapRef2Graph(graph, ref.bases, int(ref.length), refThread);
    indexThreadsByStartEdge(graph, threads, byStart);
    // Must follow the mapping, as it looks at the threads. From here on a mate index of 0 or more
    // means that both reads have a thread; a read whose partner has none counts as single.
    dropMatesWithoutThreads(threads, mates);
    if (verbose) printThreadTables(clips, refThread, threads, mates, "\n");
    // The tracer keeps references to these tables, so they must be complete here and outlive it.
    PathTrace tracer(clips, graph, threads, byStart, mates, verbose);
    for (size_t e = 0; e < graph.paths.size(); ++e) {
        const GRAPH::KmerPath& p = graph.paths[e];
        // A source is a valid edge whose first k-mer has no incoming edge. A graph without one,
        // such as a closed cycle, yields no traced path.
        if (p.not_valid || !graph.kmers[size_t(p.start_kmer_id)].in_paths.empty()) continue;
        auto start = std::make_unique<TracedPathInfo>();
        start->path.push_back(e);
        // Fills the offsets and the waiting pairs, which extendByPair relies on when the path
        // cannot grow by the graph alone.
        tracer.matchReadsAfterExtend(*start);
        tracer.pending.push_back(std::move(start));
        if (verbose) fprintf(stderr, "Add start path %d\n", int(e));
    }
    // Grown paths return to the front of the list, so all branches of one source are finished
    // before the next source is taken up.
    while (!tracer.pending.empty()) {
        std::unique_ptr<TracedPathInfo> p = std::move(tracer.pending.front());
        tracer.pending.pop_front();
        tracer.extendByPair(std::move(p));
    }
    std::vector<std::pair<double, const TracedPathInfo*>> scored;
    for (const auto& p : tracer.traced) scored.emplace_back(tracer.getScore(*p), p.get());
    // The stable sort keeps equally scored paths in tracing order, which then decides which of
    // them survive the cut to maxHapCnt.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    if (verbose) {
        fprintf(stderr, "Traced %d paths : \n", int(scored.size()));
        for (size_t i = 0; i < scored.size(); ++i) {
            fprintf(stderr, "P%d %f :", int(i), scored[i].first);
            for (uint64_t e : scored[i].second->path) fprintf(stderr, "%d ", int(e));
            fputc('\n', stderr);
        }
    }
    std::vector<HaplotypeInfo> infos;
    for (size_t i = 0; i < scored.size() && int64_t(i) < maxHapCnt; ++i)
        infos.push_back(pathHaplotype(graph, scored[i].second->path, scored[i].first));
    if (anchorLen != 0) handleAnchor(ref, infos);
    alignCandidates(list, infos, ref, result);
}

void MultiKmerAssembler::printThreadTables(const std::vector<ReadClip>& clips, const ReadThread& refThread,
                                           const std::vector<ReadThread>& threads, const std::vector<int32_t>& mates,
                                           const char* refTail) {
    fputs("RefThread : \n", stderr);
    printEdges(refThread.edges, false);
    fputs(refTail, stderr);
    fputs("Valid readthread pairs : \n", stderr);
    int pairs = 0;
    for (size_t i = 0; i < clips.size(); ++i) {
        // Prints a pair at its lower clip index, so that it does not appear again from the other
        // side.
        if (mates[i] < 0 || size_t(mates[i]) <= i) continue;
        ++pairs;
        fprintf(stderr, "RC%d-%d %s ", int(i), mates[i], clips[i].read->qname ? clips[i].read->qname : "");
        printEdges(threads[i].edges, true);
        fputs(" => ", stderr);
        printEdges(threads[size_t(mates[i])].edges, true);
        fputc('\n', stderr);
    }
    fprintf(stderr, "Total %d valid readthread pairs\n", pairs);
    fputs("Other readthread :\n", stderr);
    for (size_t i = 0; i < clips.size(); ++i) {
        if (mates[i] >= 0) continue;
        fprintf(stderr, "RC%d %s ", int(i), clips[i].read->qname ? clips[i].read->qname : "");
        printEdges(threads[i].edges, true);
        fputc('\n', stderr);
    }
}

HaplotypeInfo MultiKmerAssembler::pathHaplotype(const GRAPH::KmerPathGraph& graph, const std::vector<uint64_t>& path,
                                                double score) {
    HaplotypeInfo h;
    h.score = score;
    h.is_ref = false;
    if (path.empty()) return h;
    h.bases = graph.paths[path.front()].seq;
    for (size_t j = 1; j < path.size(); ++j) {
        const std::string& seq = graph.paths[path[j]].seq;
        assert(int(seq.size()) > graph.k && "(int)path_seq.size() > graph.k");
        // Neighbouring edges share k bases, so each later edge adds only what follows them: with k
        // = 3, ACGTA and GTACC join to ACGTACC.
        h.bases.append(seq, size_t(graph.k), std::string::npos);
    }
    h.is_start = graph.paths[path.front()].start_kmer_id == graph.ref_source;
    h.is_end = graph.paths[path.back()].end_kmer_id == graph.ref_sink;
    return h;
}
