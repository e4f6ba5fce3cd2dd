/*
 * Builds sequence graphs one vertex and one edge at a time and prints them as Graphviz dot text.
 * Ids come from the factory the graph refers to, and a second edge between the same ends is folded
 * into the first. The printers share one body, which printGraphsDot calls without a header because
 * it writes the enclosing document itself.
 */
#include "algo/assembler/graph/SeqStringGraph.h"

#include <ostream>

#include "base/Logger.h"

namespace GRAPH {

namespace {
const Logger logger("HCAssembler");
}  // namespace

Vertex addSeqVertex(SeqStringGraph& graph, const std::string& sequence, char mark) {
    SeqStringVertex v;
    v.sequence = sequence;
    v.mark = mark;
    v.id = graph.idFactory.nextId();
    return graph.addVertex(v);
}

SeqStringGraph::Edge addOrMergeEdge(SeqStringGraph& graph, Vertex source, Vertex target,
                                    int32_t multiplicity, bool isRef) {
    // Folding keeps the total support: an edge of multiplicity 3 met again with 2 becomes 5, and a
    // reference flag once set stays set.
    if (SeqStringGraph::Edge e = graph.findEdge(source, target)) {
        e->value.multiplicity += multiplicity;
        e->value.isRef = e->value.isRef || isRef;
        return e;
    }
    SimpleEdge value;
    value.multiplicity = multiplicity;
    value.isRef = isRef;
    if (isRef) {
        seqVertex(source).hasRefEdge = true;
        seqVertex(target).hasRefEdge = true;
    }
    return graph.addEdge(source, target, value);
}

std::string seqVertexName(Vertex v) {
    const SeqStringVertex& x = seqVertex(v);
    return "SV_" + std::to_string(x.id) + "_" + x.sequence;
}

void printSeqStringGraphDot(const SeqStringGraph& g, std::ostream& out, int threshold, bool withHeader) {
    if (withHeader) out << "digraph assemblyGraphs {\n";
    for (const auto& e : g.edges()) {
        const std::string s = seqVertexName(e.source), t = seqVertexName(e.target);
        out << '\t' << s << " -> " << t << " [";
        // A threshold of 0 dots nothing, since no multiplicity is both above 0 and below 0.
        if (e.value.multiplicity > 0 && e.value.multiplicity < threshold) out << "style=dotted,color=grey,";
        out << "label=\"" << e.value.toString() << "\"];\n";
        if (e.value.isRef) out << '\t' << s << " -> " << t << " [color=red];\n";
    }
    for (const auto& n : g.vertices()) {
        const SeqStringVertex& x = n.value;
        out << '\t' << seqVertexName(const_cast<SeqStringGraph::VertexNode*>(&n)) << " [label=\"" << x.sequence;
        if (x.mark) out << x.mark;
        out << "\",shape=box]\n";
    }
    if (withHeader) out << "}\n";
}

void printGraphsDot(const GraphWriterSettings& settings, const std::vector<const SeqStringGraph*>& graphs,
                    std::ostream& out) {
    out << "digraph assemblyGraphs {\n";
    for (size_t i = 0; i < graphs.size(); ++i) {
        const SeqStringGraph& g = *graphs[i];
        // With singleGraph and k-mer sizes 60, 45, 25 in that order, 60 is logged and skipped, 45
        // is written, and the break below leaves out 25.
        if (settings.singleGraph && g.kmerSize > 49) {
            logger.log(Logger::Info, "Skipping writing of graph with kmersize %d", g.kmerSize);
            continue;
        }
        if (settings.wrap != 0) out << "\tsubgraph assemblyGraph" << i << " {\n";
        printSeqStringGraphDot(g, out, 0, false);
        if (settings.wrap != 0) out << "\t}\n";
        if (settings.singleGraph) break;
    }
    out << "}\n";
}

}  // namespace GRAPH
