// The read-threading k-mer graph: one vertex per k-mer occurrence (or per
// distinct k-mer), edges with total and per-sample multiplicities.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/graph/DirectedGraph.h"
#include "algo/assembler/graph/KMerFactory.h"

namespace GRAPH {

// A graph over k-mers of one size; vertex ids come from the shared IdFactory.
template <class V, class E>
class SeqBaseGraph : public DirectedGraph<V, E> {
public:
    // The id factory must outlive the graph.
    SeqBaseGraph(int kmerSize, IdFactory& idFactory) : kmerSize(kmerSize), idFactory(idFactory) {
        assert(kmerSize >= 1);
    }

    // Removing the reference source or sink forgets it rather than leaving
    // a handle that a later vertex may reuse.
    bool removeVertex(Vertex v) override {
        if (v != nullptr && v == refSource) refSource = nullptr;
        if (v != nullptr && v == refSink) refSink = nullptr;
        return DirectedGraph<V, E>::removeVertex(v);
    }

    int32_t kmerSize;
    Vertex refSource = nullptr;
    Vertex refSink = nullptr;
    IdFactory& idFactory;
};

class SimpleEdge {
public:
    virtual ~SimpleEdge() = default;
    virtual std::string toString() const { return std::to_string(multiplicity); }

    int32_t multiplicity = 0;
    bool isRef = false;
};

// An edge whose support is also kept per sample: the largest per-sample
// totals, smallest on top of a min-heap, for pruning.
class MultiSampleEdge : public SimpleEdge {
public:
    void init(bool isRef, size_t multiplicity, size_t singleSampleCapacity);
    void incrementMultiplicity(int64_t count) {
        multiplicity += int32_t(count);
        currentSampleMultiplicity += count;
    }
    void mergeInto(const MultiSampleEdge& other) {
        multiplicity += other.multiplicity;
        isRef = isRef || other.isRef;
    }
    void flushSampleMultiplicity();
    int64_t pruningMultiplicity() const { return sampleMultiplicities.front(); }
    std::string toString() const override { return std::to_string(multiplicity); }

    int64_t currentSampleMultiplicity = 0;
    int64_t singleSampleCapacity = 0;
    std::vector<int64_t> sampleMultiplicities;  // min-heap
};

struct MultiSampleKmerVertex {
    const Kmer* kmer = nullptr;
    char mark = 0;  // '+' on the one vertex registered for its k-mer
    bool hasRefEdge = false;
    int32_t id = -1;
    int32_t kmerId = -1;
};

class SeqKmerGraph : public SeqBaseGraph<MultiSampleKmerVertex, MultiSampleEdge> {
public:
    SeqKmerGraph(int kmerSize, IdFactory& idFactory, int sampleCapacity)
        : SeqBaseGraph(kmerSize, idFactory), sampleCapacity(sampleCapacity) {}

    virtual std::unique_ptr<MultiSampleEdge> createEdge(bool isRef, int multiplicity) const;

    // "MV_<id>_<kmer>", the vertex's dot name.
    static std::string vertexName(Vertex v);

    int32_t sampleCapacity;
    int32_t refSourceKmerId = -1;
    int32_t refSinkKmerId = -1;
};

// The graph as Graphviz dot text.
void writeDot(const SeqKmerGraph& graph, std::ostream& out);

// Dot text with edges of multiplicity above 0 and below pruneFactor dotted
// and grey; wrap makes the lines a whole document.
void printSeqKmerGraphDot(const SeqKmerGraph& graph, std::ostream& out, int pruneFactor, bool wrap);

}  // namespace GRAPH
