// Test tool for the k-mer graph builder, reading one case from standard input:
//   list <minLength> <minBaseQuality>            first; the read sequence list
//   k <kmerSize>
//   flags <startAtExistingVertex> <sampleCapacity> <allowNonUniqueKmersInRef>
//         <allowNonUniqueKmersInReads>           0/1 flags
//   ref <bases>                                  the reference (may be 'Z'-padded)
//   hap <bases>                                  a given haplotype (count 1000)
//   read <name> <sample> <bases> <quals>         quals as phred+33 text
//   step buildGraph [debugFlags]
//   step buildThreadingGraph [debugFlags]
//   query <name> <bases>                         a sequence to correct that is not
//                                                threaded into the graphs
//   step correctSeq <maxPaths> [debug]           corrects every read entry, then every
//                                                query, against the latest graph
//   step recoverDanglingTails <pruneFactor> <minDanglingBranchLength>
//   step recoverDanglingHeads <pruneFactor> <minDanglingBranchLength> [maxMismatches]
//                                                rejoin dangling chains of the latest
//                                                graph (maxMismatches -1 unless given)
// The builder is made at the first step. After a build step: "graph null" for a
// refusal, else the dot text, "ref <source id> <sink id> <source kmer> <sink kmer>",
// "edge <source id> <target id> <multiplicity> <pruning> <current>" per edge and
// the builder's tables, "kmer <id> <bases> <nonUniqueCount> <vertex id|-1>" per
// k-mer; the same after a recovery step. After correctSeq: "corrected <name> <start>-<stop> <changed> <sequence>".
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ToolInput.h"
#include "algo/assembler/graph/KMerFactory.h"
#include "algo/assembler/graph/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/haplotype/ReadSequenceList.h"
#include "algo/assembler/graph/SeqKmerGraphUtil.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"

using namespace GRAPH;

namespace {

int fail(int lineNo, const std::string& line, const std::string& what) {
    return toolinput::failLine("kmer_graph_dump", lineNo, line, what);
}

using toolinput::parseInt;

// Prints the graph first and then the builder's tables, which are indexed by k-mer id. A null
// graph is a normal result of a build step and gives one line without the tables.
void printGraph(const ReadSequenceKmerGraphBuilder& b, const KMerFactory& f, const SeqKmerGraph* g) {
    if (!g) {
        printf("graph null\n");
        return;
    }
    // The dot text is collected in a string and sent through stdout like the rest, which keeps it
    // in order with the printf output around it.
    std::ostringstream dot;
    writeDot(*g, dot);
    fputs(dot.str().c_str(), stdout);
    // Vertices may be null, both as reference ends and in the k-mer table; -1 marks those.
    auto id = [](Vertex v) { return v ? SeqKmerGraph::value(v).id : -1; };
    printf("ref %d %d %d %d\n", id(g->refSource), id(g->refSink), g->refSourceKmerId, g->refSinkKmerId);
    for (const auto& e : g->edges())
        printf("edge %d %d %d %lld %lld\n", e.source->value.id, e.target->value.id, e.value.multiplicity,
               static_cast<long long>(e.value.pruningMultiplicity()),
               static_cast<long long>(e.value.currentSampleMultiplicity));
    // The factory may hold more k-mers than a table has slots, so each table is bounds-checked on
    // its own. With five counts, k-mer 5 prints a count of 0. The bases are printed by length and
    // need no terminating zero.
    for (uint64_t i = 0; i < f.kmerCount(); ++i)
        printf("kmer %llu %.*s %d %d\n", static_cast<unsigned long long>(i), int(f.kmer(i)->length),
               f.kmer(i)->bases, i < b.nonUniqueCounts.size() ? b.nonUniqueCounts[i] : 0,
               i < b.kmerVertices.size() ? id(b.kmerVertices[i]) : -1);
}

// Runs the input as a small script. The list line creates the list, the sequence lines fill it,
// the first step creates the builder, and later steps replace, repair or query the one current
// graph.
int run() {
    std::unique_ptr<ReadSequenceList> list;
    // A k of 0 means not set yet, which the step branch tests. The other values are the settings
    // used when there is no flags line.
    long k = 0, startAtExisting = 0, capacity = 1, allowRef = 0, allowReads = 0;
    // Reads and list entries point into these containers. They are deques because adding at the
    // end leaves earlier elements, and so the pointers to them, in place.
    std::deque<std::string> text;
    std::deque<std::vector<uint8_t>> quals;
    std::deque<Read> reads;
    std::deque<ReadGroup> groups;
    std::map<std::string, ReadGroup*> groupOf;
    // Declared before the builder and the graph, as the list is, so that they are destroyed after
    // them; the builder receives both the factory and the list at construction.
    KMerFactory factory;
    IdFactory ids;
    std::unique_ptr<ReadSequenceKmerGraphBuilder> builder;
    // The graph of the latest build step, or null before the first one and after a refused build.
    // Recovery and correction steps need it to be set.
    std::unique_ptr<SeqKmerGraph> graph;
    std::vector<std::pair<std::string, std::string>> queries;
    std::string line;
    int lineNo = 0;
    std::string kind;
    std::vector<std::string> args;
    while (toolinput::nextWords(std::cin, lineNo, line, kind, args)) {
        std::vector<long> num(args.size());
        // Parses args[from] up to args[to - 1] into the same positions of num and stops at the
        // first bad word. For "step correctSeq 5 1" the call numbers(1, 3) sets num[1] to 5 and
        // num[2] to 1, while num[0] stays 0.
        auto numbers = [&](size_t from, size_t to) {
            for (size_t i = from; i < to && i < args.size(); ++i)
                if (!parseInt(args[i], num[i])) return false;
            return true;
        };
        if (kind == "list") {
            // The count is tested before num[1] is read, as num has only as many elements as there
            // are words. A second list line is refused too, since the builder and stored sequences
            // depend on the first list.
            if (list || args.size() != 2 || !numbers(0, 2) || num[1] < 0 || num[1] > 255)
                return fail(lineNo, line, "expected one list <minLength> <minBaseQuality> first");
            list = std::make_unique<ReadSequenceList>(int32_t(num[0]), uint8_t(num[1]));
            continue;
        }
        if (!list) return fail(lineNo, line, "the list line must come first");
        if (kind == "k") {
            if (args.size() != 1 || !numbers(0, 1) || num[0] < 1) return fail(lineNo, line, "expected k <n >= 1>");
            // The builder takes k and the flags when it is made, so a change after the first step
            // does not reach it.
            k = num[0];
        } else if (kind == "flags") {
            if (args.size() != 4 || !numbers(0, 4) || num[1] < 1)
                return fail(lineNo, line, "expected flags <startAtExisting> <capacity >= 1> <allowRef> <allowReads>");
            startAtExisting = num[0];
            capacity = num[1];
            allowRef = num[2];
            allowReads = num[3];
        } else if (kind == "ref" || kind == "hap") {
            // The list is handed to the builder at the first step. Refusing later additions means
            // that all steps work on the same set of sequences.
            if (builder) return fail(lineNo, line, "sequences after the first step");
            if (args.size() != 1) return fail(lineNo, line, "expected " + kind + " <bases>");
            // The list gets a pointer to this copy, because args is filled anew for the next line.
            text.push_back(args[0]);
            const int n = int(args[0].size());
            if (kind == "ref")
                list->add("ref", UNNAMED_SAMPLE, text.back().c_str(), 0, n, 1, true, 0, n);
            else
                list->add("activeAllele", UNNAMED_SAMPLE, text.back().c_str(), 0, n, 1000, false, 0, n);
        } else if (kind == "read") {
            if (builder) return fail(lineNo, line, "sequences after the first step");
            if (args.size() != 4) return fail(lineNo, line, "expected read <name> <sample> <bases> <quals>");
            const std::string &bases = args[2], &q = args[3];
            if (q.size() != bases.size()) return fail(lineNo, line, "bases and qualities differ in length");
            std::vector<uint8_t> qv;
            if (!toolinput::parsePhred33(q, qv)) return fail(lineNo, line, "bad quality character");
            quals.push_back(qv);
            text.push_back(args[0]);
            // Saved before the next push, after which text.back() is the bases.
            const char* qname = text.back().c_str();
            text.push_back(bases);
            reads.emplace_back();
            Read& r = reads.back();
            r.qname = qname;
            r.bases = reinterpret_cast<const uint8_t*>(text.back().c_str());
            r.quals = quals.back().data();
            r.len = int32_t(bases.size());
            // The map slot is null the first time a sample is seen; filling it through the
            // reference makes later reads of that sample share the group. A sample named "-" is an
            // ordinary name here.
            ReadGroup*& g = groupOf[args[1]];
            if (!g) {
                text.push_back(args[1]);
                groups.emplace_back();
                g = &groups.back();
                g->sample = text.back().c_str();
            }
            r.rg = g;
            // The window is the whole read, both in read offsets and in the aligned range.
            list->addReadWindow(r, 0, r.len, r.quals, 0, r.len);
        } else if (kind == "query") {
            // Unlike the sequence lines, queries are accepted after the first step, because they
            // never enter the list. A query is corrected by each correctSeq step that comes after
            // it.
            if (args.size() != 2) return fail(lineNo, line, "expected query <name> <bases>");
            queries.emplace_back(args[0], args[1]);
        } else if (kind == "step") {
            if (args.empty()) return fail(lineNo, line, "expected step <name> ...");
            if (k < 1) return fail(lineNo, line, "k not set");
            // Word 0 is the name of the step, so numbers start at index 1. All words after it must
            // be numbers, whichever step it is.
            if (!numbers(1, args.size())) return fail(lineNo, line, "bad number");
            // Made once, from the settings in force at the first step, and used again by all later
            // steps.
            if (!builder)
                builder = std::make_unique<ReadSequenceKmerGraphBuilder>(
                    factory, *list, int(k), startAtExisting != 0, false, 0, int(capacity), allowRef != 0,
                    allowReads != 0);
            const bool recovery = args[0] == "recoverDanglingTails" || args[0] == "recoverDanglingHeads";
            // The debug value is an optional last word: "buildGraph 3" gives 3, "correctSeq 5"
            // gives 0 because its only number is maxPaths, and "correctSeq 5 1" gives 1. Recovery
            // steps have no such word, so their last number is not taken for it.
            const int debug =
                !recovery && args.size() > (args[0] == "correctSeq" ? 2u : 1u) ? int(num.back()) : 0;
            // Printed before the step's own arguments are checked, so a refused step still leaves
            // its heading in the output.
            printf("step %s\n", args[0].c_str());
            if (recovery) {
                // Counts include the step name: tails take exactly two numbers, heads two or
                // three.
                const size_t most = args[0] == "recoverDanglingHeads" ? 4 : 3;
                if (args.size() < 3 || args.size() > most)
                    return fail(lineNo, line, "expected step " + args[0] + " <pruneFactor> <minDanglingBranchLength>" +
                                                  (most == 4 ? " [maxMismatches]" : ""));
                if (!graph) return fail(lineNo, line, "no graph to repair");
                // Four words can only be a recoverDanglingHeads step with maxMismatches, because
                // of the limit just checked. The merger is made for one step and works on the
                // current graph itself, not on a copy.
                SeqKmerGraphDanglingChainMerger merger(args.size() == 4 ? int32_t(num[3]) : -1, factory, *graph);
                if (args[0] == "recoverDanglingTails")
                    merger.recoverDanglingTails(int(num[1]), int(num[2]));
                else
                    merger.recoverDanglingHeads(int(num[1]), int(num[2]));
                printGraph(*builder, factory, graph.get());
            } else if (args[0] == "buildGraph" || args[0] == "buildThreadingGraph") {
                if (args.size() > 2) return fail(lineNo, line, "too many arguments");
                // The result replaces the current graph even when it is null, so after a refused
                // build the recovery and correction steps fail until another build succeeds.
                graph = args[0] == "buildGraph" ? builder->buildGraph(ids, debug)
                                                : builder->buildThreadingGraph(ids, debug);
                printGraph(*builder, factory, graph.get());
            } else if (args[0] == "correctSeq") {
                if (args.size() < 2 || args.size() > 3 || num[1] < 0)
                    return fail(lineNo, line, "expected step correctSeq <maxPaths> [debug]");
                if (!graph) return fail(lineNo, line, "no graph to correct against");
                std::vector<Vertex> table;
                // Computed again for each correctSeq step, because a build or recovery step may
                // have changed the graph since the last one.
                builder->mapKmersToVertices(*graph, table);
                std::string out;
                for (const auto& e : list->entries) {
                    // Leaves out the reference and the given haplotypes, which were added under
                    // this constant. The test compares pointers, not the text of the names.
                    if (e.sample == UNNAMED_SAMPLE) continue;
                    const ReadSequence& s = e.sequence;
                    // Only the entry's window is corrected: a start of 4 and a stop of 20 pass 16
                    // bases from offset 4. The printed range refers to the full read.
                    const bool changed = builder->correctSeq(*graph, table, s.bases + s.start,
                                                             size_t(s.stop - s.start), int(num[1]), out, debug);
                    printf("corrected %s %d-%d %d %s\n", s.name, s.start, s.stop, changed ? 1 : 0, out.c_str());
                }
                // Queries use the same graph, table and path limit as the reads, but always over
                // their full length, so the range starts at 0.
                for (const auto& q : queries) {
                    const bool changed = builder->correctSeq(*graph, table, q.second.data(), q.second.size(),
                                                             int(num[1]), out, debug);
                    printf("corrected %s 0-%zu %d %s\n", q.first.c_str(), q.second.size(), changed ? 1 : 0,
                           out.c_str());
                }
            } else {
                return fail(lineNo, line, "unknown step");
            }
        } else {
            return fail(lineNo, line, "unknown line kind");
        }
    }
    return 0;
}

}  // namespace

int main() { return run(); }
