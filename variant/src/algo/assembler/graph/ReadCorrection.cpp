// Read correction against a one-vertex-per-k-mer threading graph: trusted
// stretches are copied, untrusted stretches between two trusted k-mers are
// replaced by the best-aligning graph path between them.
#include <cassert>
#include <cmath>
#include <cstdio>

#include "algo/assembler/graph/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/sw/SmithWaterman.h"

namespace GRAPH {

namespace {

// Edit-distance scoring: a gap opens at the cost of one base, so the score
// is minus the edit distance. A free gap opening would score any two
// sequences 0 under these weights and let the first path win whatever its
// bases.
const SMITHWATERMAN::Parameters& correctionParameters() {
    static const SMITHWATERMAN::Parameters p(0, -1, -1, -1);
    return p;
}

std::string dotName(Vertex v) { return SeqKmerGraph::vertexName(v); }

}  // namespace

// Searches breadth first, one edge per step, so found is ordered from short to long. Vertices may
// repeat, and a path that reaches to is both recorded and extended, since a longer one may come
// back to it. found is only appended to; the caller empties it.
void ReadSequenceKmerGraphBuilder::getLinkedPaths(const SeqKmerGraph& graph, Vertex from, Vertex to,
                                                  int maxSteps, int maxPaths, std::vector<Path>& found,
                                                  std::vector<Path>& frontier) {
    frontier.assign(1, Path{from});
    if (maxSteps < 1) return;
    std::vector<Path> next;
    for (int step = 0; step < maxSteps; ++step) {
        next.clear();
        for (const Path& p : frontier) {
            for (const auto& a : graph.outEdges(p.back())) {
                Path q = p;
                q.push_back(a.other);
                if (a.other == to) found.push_back(q);
                next.push_back(std::move(q));
                // Bounds the work in a densely branching graph: once a layer holds more than
                // maxPaths paths the search ends, and what is in found so far still counts.
                if (next.size() > size_t(maxPaths)) return;
            }
        }
        frontier.swap(next);
    }
}

// Scans the k-mer start positions from left to right. wrongStart is the first untrusted position
// of the open run, or -1, and wrongStop the last trusted position seen while a run was open.
// Returns whether corrSeq differs from the input.
bool ReadSequenceKmerGraphBuilder::correctSeq(const SeqKmerGraph& graph,
                                              const std::vector<Vertex>& kmerToVertex, const char* seq,
                                              size_t L, int maxPaths, std::string& corrSeq,
                                              int debug) const {
    corrSeq.clear();
    const int k = kmerSize;
    if (L < size_t(k)) {
        // Too short to hold a k-mer: nothing to judge, nothing to change.
        corrSeq.assign(seq, L);
        return false;
    }
    const int n = int(L) - k + 1;
    // A k-mer counts as trusted only if its index has a vertex in kmerToVertex; an unknown or
    // out-of-range index leaves nullptr.
    const std::vector<int32_t> locs = kmerFactory_.lookupKmers(k, seq, L);
    std::vector<Vertex> items(size_t(n), nullptr);
    for (int p = 0; p < n; ++p)
        if (locs[size_t(p)] >= 0 && size_t(locs[size_t(p)]) < kmerToVertex.size())
            items[size_t(p)] = kmerToVertex[size_t(locs[size_t(p)])];
    if (debug) {
        fprintf(stderr, "correctSeq for %.*s %d\n", int(L), seq, int(L));
        fprintf(stderr, "Invalid locs (%d): ", n);
        for (int p = 0; p < n; ++p)
            if (!items[size_t(p)]) fprintf(stderr, "%d ", p);
        fprintf(stderr, "\n");
    }
    int wrongStart = -1, wrongStop = -1;
    SMITHWATERMAN::SWPairwiseAlignment aligner(SMITHWATERMAN::OVERHANG_GLOBAL);
    std::vector<Path> found, frontier;
    for (int p = 0; p < n; ++p) {
        const bool trusted = items[size_t(p)] != nullptr;
        if (wrongStart == -1) {
            if (trusted) continue;
            if (p > 0) {
                // Copies through the last base of the trusted k-mer at p - 1, starting after the
                // k-mer that closed the previous run. With k 3 and a first run at p 4, that is 4 +
                // 3 - 1 = 6 bases, 0 to 5.
                const int from = wrongStop == -1 ? 0 : wrongStop + k;
                corrSeq.append(seq + from, size_t(p + k - 1 - from));
                if (debug)
                    fprintf(stderr, "wrong_start %d (wrong_stop %d) addSeq %.*s corrSeq %s\n", p,
                            wrongStop, p + k - 1 - from, seq + from, corrSeq.c_str());
            }
            wrongStart = p;
            continue;
        }
        if (!trusted) continue;
        const int u = p;
        wrongStop = u;
        if (debug) fprintf(stderr, "wrong_stop %d (wrong_start %d) ", u, wrongStart);
        // A run at the very start has no trusted k-mer on its left to search from, so the bases
        // through k-mer u are kept as they are.
        if (wrongStart == 0) {
            assert(corrSeq.empty());
            corrSeq.assign(seq, size_t(u + k));
            wrongStart = -1;
            if (debug) fprintf(stderr, "head corrSeq %s\n", corrSeq.c_str());
            continue;
        }
        const int t = wrongStart;
        const int kmerDist = u - t + 1;
        // The number of bases strictly between the k-mers at t - 1 and u. With k 3, t 4 and u 7
        // they cover bases 3 to 5 and 7 to 9, so kmerDist is 4 and seqDist 1.
        const int seqDist = kmerDist - k;
        if (seqDist <= 0) {
            if (debug) fprintf(stderr, "seq_dist %d <=0, skip\n", seqDist);
            // The two k-mers touch or overlap, so the run stays open and a trusted k-mer further
            // right is tried as its end.
            continue;
        }
        // Runs from the base after k-mer t - 1 through the last base of k-mer u, the same span
        // that a path's bases cover. In the example this is bases 6 to 9.
        const std::string wrongSeq(seq + t + k - 1, size_t(kmerDist));
        // Each step adds one base, so kmerDist steps keep the length and the rest leaves room for
        // missing bases: in the example 4 + 1 + 2 = 7.
        const int searchRange = int(double(kmerDist) + std::ceil(0.1 * double(seqDist)) + 2.0);
        found.clear();
        frontier.clear();
        getLinkedPaths(graph, items[size_t(t - 1)], items[size_t(u)], searchRange, maxPaths, found,
                       frontier);
        if (debug) {
            fprintf(stderr, "getLinkedPaths return paths from %d %s to %d %s: %d\n",
                    SeqKmerGraph::value(items[size_t(t - 1)]).id, dotName(items[size_t(t - 1)]).c_str(),
                    SeqKmerGraph::value(items[size_t(u)]).id, dotName(items[size_t(u)]).c_str(),
                    int(found.size()));
            for (const Path& path : found) {
                for (Vertex v : path) fprintf(stderr, "%d %s ", SeqKmerGraph::value(v).id, dotName(v).c_str());
                fprintf(stderr, "\n");
            }
            fprintf(stderr, "kmer_dist %d seq_dist %d search_range %d wrong_seq %s linked_paths %zu :\n",
                    kmerDist, seqDist, searchRange, wrongSeq.c_str(), found.size());
        }
        int bestScore = -10000;
        // Without any path scoring above the starting value, the read's own bases are put back.
        std::string bestSeq = wrongSeq, pathSeq;
        for (const Path& path : found) {
            pathSeq.clear();
            // The first vertex is skipped because its k-mer is already in corrSeq; each later one
            // contributes only its last base.
            for (size_t i = 1; i < path.size(); ++i) {
                const Kmer& km = *SeqKmerGraph::value(path[i]).kmer;
                pathSeq += km.bases[km.length - 1];
            }
            int score;
            if (path.size() < 2) {
                score = -int(wrongSeq.size());
            } else {
                Cigar cigar;
                SMITHWATERMAN::SWPairwiseAlignmentResult r(&cigar);
                aligner.align(r, pathSeq.data(), int(pathSeq.size()), wrongSeq.data(),
                              int(wrongSeq.size()), correctionParameters());
                // The alignment has to use up both sequences entirely, otherwise scores of paths
                // with different lengths could not be compared.
                assert(cigar.getReferenceLength() == (int)pathSeq.size());
                assert(cigar.getReadLength() == (int)wrongSeq.size());
                score = r.score;
            }
            if (debug) fprintf(stderr, " path %s score %d ", pathSeq.c_str(), score);
            // On equal scores the path found first stays, which is one with the fewest steps.
            if (score > bestScore) {
                bestScore = score;
                bestSeq = pathSeq;
            }
        }
        corrSeq += bestSeq;
        if (debug)
            fprintf(stderr, "\n best_score %d best_seq %s corr_seq %s\n", bestScore, bestSeq.c_str(),
                    corrSeq.c_str());
        wrongStart = -1;
    }
    if (wrongStart == -1) {
        if (wrongStop == -1) {
            assert(corrSeq.empty());
            corrSeq.assign(seq, L);
        } else {
            // Everything through k-mer wrongStop is already written, so only the bases after it
            // are added; there are none if it is the last k-mer.
            corrSeq.append(seq + wrongStop + k, L - size_t(wrongStop + k));
            if (debug)
                fprintf(stderr, "Reach end wrong_start %d wrong_stop %d addSeq %.*s corrSeq %s\n", -1,
                        wrongStop, int(L) - wrongStop - k, seq + wrongStop + k, corrSeq.c_str());
        }
    } else if (wrongStart == 0) {
        // No k-mer of the read is trusted, so there is nothing to anchor a correction on.
        corrSeq.assign(seq, L);
        if (debug) fprintf(stderr, "Reach end, no change\n");
    } else {
        // A run still open at the end lacks a usable right anchor. Bases through k-mer wrongStart
        // - 1 were copied when the run opened, and the rest follows unchanged.
        corrSeq.append(seq + wrongStart + k - 1, L - size_t(wrongStart + k - 1));
        if (debug)
            fprintf(stderr, "Reach end wrong_start %d wrong_stop %d addSeq %.*s corrSeq %s\n", wrongStart,
                    n, int(L) - wrongStart - k + 1, seq + wrongStart + k - 1, corrSeq.c_str());
    }
    return corrSeq.size() != L || corrSeq.compare(0, L, seq, L) != 0;
}

}  // namespace GRAPH
