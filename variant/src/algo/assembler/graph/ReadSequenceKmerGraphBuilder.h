// Threads the sequences of a read sequence list into a k-mer graph of one
// k-mer size: buildGraph for assembly (refusing k-mer sizes at which
// sequences repeat k-mers, unless allowed), buildThreadingGraph for a plain
// one-vertex-per-k-mer graph (read correction, k-mer path graphs).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/graph/KMerFactory.h"
#include "algo/assembler/haplotype/ReadSequenceList.h"
#include "algo/assembler/graph/SeqKmerGraph.h"

namespace GRAPH {

struct ReadSequenceWithKmerCache {
    const ReadSequence* sequence = nullptr;
    std::vector<uint64_t> kmerIds;  // per position 0 .. stop - kmerSize of bases
};

struct KmerOccurrence {
    const ReadSequence* sequence;
    int32_t position;
};

class ReadSequenceKmerGraphBuilder {
public:
    // The factory and the list must outlive the builder and its graphs. The
    // unnamed bool and char are accepted for callers' sake and ignored.
    ReadSequenceKmerGraphBuilder(KMerFactory& kmerFactory, const ReadSequenceList& sequences,
                                 int kmerSize, bool startAtExistingVertex, bool, char,
                                 int sampleCapacity, bool allowNonUniqueKmersInRef,
                                 bool allowNonUniqueKmersInReads);
    ReadSequenceKmerGraphBuilder(const ReadSequenceKmerGraphBuilder&) = delete;
    ReadSequenceKmerGraphBuilder& operator=(const ReadSequenceKmerGraphBuilder&) = delete;
    ~ReadSequenceKmerGraphBuilder();

    // Null when the k-mer size is refused; the builder then holds no
    // sequences any more.
    std::unique_ptr<SeqKmerGraph> buildGraph(IdFactory& idFactory, int debugFlags);
    // One vertex per k-mer of a threaded sequence; switches the builder to
    // merging into existing vertices without backward counting for good.
    std::unique_ptr<SeqKmerGraph> buildThreadingGraph(IdFactory& idFactory, int debugFlags);

    // table[kmerId] = the last vertex of the graph with that k-mer; entries
    // of k-mers without a vertex are left as they were (null when new).
    void mapKmersToVertices(const SeqKmerGraph& graph, std::vector<Vertex>& table) const;
    // For every sequence position from its start on whose k-mer maps to a
    // node n >= 0: bucket n for the reference, n + offset for other sequences.
    void collectKmerOccurrences(const int32_t* kmerToNode,
                                std::vector<std::vector<KmerOccurrence>>& buckets,
                                int offset) const;

    // Rewrites seq[0, L) into corrSeq, replacing each untrusted stretch (k-mers
    // without a vertex in kmerToVertex) between two trusted k-mers by the
    // graph path between them that aligns best to the bases read. True when
    // corrSeq differs from the input; a sequence shorter than k is returned
    // unchanged.
    bool correctSeq(const SeqKmerGraph& graph, const std::vector<Vertex>& kmerToVertex,
                    const char* seq, size_t L, int maxPaths, std::string& corrSeq,
                    int debug) const;
    using Path = std::vector<Vertex>;
    // Breadth-first paths from `from` to `to` of at most maxSteps edges; gives
    // up (keeping what it found) when a step has more than maxPaths paths.
    static void getLinkedPaths(const SeqKmerGraph& graph, Vertex from, Vertex to, int maxSteps,
                               int maxPaths, std::vector<Path>& found, std::vector<Path>& frontier);

    std::string toString() const;
    void clearSequences();

    int32_t kmerSize;
    int32_t sampleCapacity;
    bool threadingDone = false;
    int32_t dotCounter = 0;
    bool countBackwards = true;
    bool countThroughBranches = false;
    int32_t refSourceIdx = -1;
    bool allowNonUniqueKmersInRef;
    bool allowNonUniqueKmersInReads;
    bool startAtExistingVertex;
    bool mergeIntoExisting = false;

    // Per k-mer id: in how many sequences it repeats, and its unique vertex.
    std::vector<int32_t> nonUniqueCounts;
    std::vector<Vertex> kmerVertices;

    struct SampleGroup {
        const char* sample;
        std::vector<std::unique_ptr<ReadSequenceWithKmerCache>> sequences;
    };
    std::vector<SampleGroup> samples;

private:
    void prepareKmers();
    // Counts repeats; returns whether the first sequence repeats a k-mer.
    bool countNonUnique();
    std::unique_ptr<SeqKmerGraph> thread(IdFactory& idFactory, int debugFlags,
                                         std::unique_ptr<SeqKmerGraph> graph);
    void handleReadSequence(SeqKmerGraph& graph, const ReadSequenceWithKmerCache& cache);
    Vertex traceNextKmerNotFound(SeqKmerGraph& graph, const ReadSequence& s, uint64_t id);
    Vertex createVertex(SeqKmerGraph& graph, uint64_t id);
    void countBack(SeqKmerGraph& graph, Vertex v, const Kmer& k, int offset, int count);

    KMerFactory& kmerFactory_;
    const ReadSequenceList& sequences_;
    // Per k-mer id, the serial of the last sequence that held it and of the
    // last one it was counted as repeated in: repeats found in one pass.
    std::vector<uint32_t> seenIn_, repeatedIn_;
};

}  // namespace GRAPH
