/*
 * Keeps edge support per sample and prints the k-mer graph as dot text. While a sample is threaded
 * its count runs in currentSampleMultiplicity; flushing moves that into a bounded min-heap whose
 * top is the value used for pruning. Vertex names contain the id, so copies of one k-mer stay
 * distinct in the output.
 */
#include "algo/assembler/graph/SeqKmerGraph.h"

#include <algorithm>
#include <functional>
#include <ostream>

namespace GRAPH {

void MultiSampleEdge::init(bool ref, size_t mult, size_t capacity) {
    assert(capacity > 0 && "singleSampleCapacity > 0");
    isRef = ref;
    multiplicity = int32_t(mult);
    singleSampleCapacity = int64_t(capacity);
    // Seeding the heap gives pruningMultiplicity a front element even before the first flush.
    sampleMultiplicities.assign(1, int64_t(mult));
    currentSampleMultiplicity = int64_t(mult);
}

void MultiSampleEdge::flushSampleMultiplicity() {
    auto& h = sampleMultiplicities;
    h.push_back(currentSampleMultiplicity);
    std::push_heap(h.begin(), h.end(), std::greater<int64_t>());
    // With capacity 2, adding 4 to a heap of 2 and 5 drops the 2 and leaves 4 on top, the
    // second-largest total.
    if (int64_t(h.size()) == singleSampleCapacity + 1) {
        std::pop_heap(h.begin(), h.end(), std::greater<int64_t>());
        h.pop_back();
    }
    currentSampleMultiplicity = 0;
}

std::unique_ptr<MultiSampleEdge> SeqKmerGraph::createEdge(bool isRef, int multiplicity) const {
    auto e = std::make_unique<MultiSampleEdge>();
    e->init(isRef, size_t(multiplicity), size_t(sampleCapacity));
    return e;
}

std::string SeqKmerGraph::vertexName(Vertex v) {
    const MultiSampleKmerVertex& x = value(v);
    std::string s = "MV_" + std::to_string(x.id) + "_";
    s.append(x.kmer->bases, x.kmer->length);
    return s;
}

void writeDot(const SeqKmerGraph& g, std::ostream& out) { printSeqKmerGraphDot(g, out, 0, true); }

void printSeqKmerGraphDot(const SeqKmerGraph& g, std::ostream& out, int pruneFactor, bool wrap) {
    if (wrap) out << "digraph assemblyGraphs {\n";
    for (const auto& e : g.edges()) {
        const std::string s = SeqKmerGraph::vertexName(e.source), t = SeqKmerGraph::vertexName(e.target);
        out << '\t' << s << " -> " << t << " [";
        if (e.value.multiplicity > 0 && e.value.multiplicity < pruneFactor) out << "style=dotted,color=grey,";
        out << "label=\"" << e.value.toString() << "\"];\n";
        if (e.value.isRef) out << '\t' << s << " -> " << t << " [color=red];\n";
    }
    for (const auto& n : g.vertices()) {
        const MultiSampleKmerVertex& x = n.value;
        out << '\t' << SeqKmerGraph::vertexName(const_cast<SeqKmerGraph::VertexNode*>(&n)) << " [label=\"";
        // A vertex without in-edges shows its whole k-mer and the others just their last base, so
        // labels along a path spell its sequence.
        if (n.in.empty())
            out.write(x.kmer->bases, std::streamsize(x.kmer->length));
        else
            out << x.kmer->bases[x.kmer->length - 1];
        if (x.mark) out << x.mark;
        out << "\",shape=box]\n";
    }
    if (wrap) out << "}\n";
}

}  // namespace GRAPH
