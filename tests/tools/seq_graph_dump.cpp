// Test tool for sequence graphs and k-mer path graphs, reading one case from
// standard input (blank lines and lines starting with '#' are skipped):
//   graph seq <kmerSize>                    a sequence graph
//     v <id> <sequence|-> [mark|-] [hasRefEdge 0|1]
//     e <sourceId> <targetId> <multiplicity> <isRef 0|1>   (through addOrMergeEdge)
//     nextid <n>                            first id the graph's IdFactory gives
//                                           (default: one above the largest id)
//     refsource <id> | refsink <id>         the stored reference ends
//   graph kmer <k>                          a k-mer path graph
//     seq <bases> [<start> <stop>]          a read sequence (the reference first)
//     node <isRef 0|1> <refOcc> <readOcc>   occurrences "-" or seq:pos[,seq:pos...]
//     path <start> <end> <seq> <isRef 0|1>
//     refsource <node> | refsink <node>
//   op <name> [args]
// Sequence-graph ops: mergeLinearChains, mergeDiamonds, mergeTails,
// splitSuffix <id>, mergeSuffix <id>, simplify <maxCycles> <debug> [prefix],
// bestPaths <limit> [debug], dot [threshold], graphs <single 0|1> <wrap>
// (printGraphsDot of the graph listed twice). Each prints "result <op> <0|1>"
// (not dot and bestPaths), the dot text and "next_id <n>"; bestPaths prints
// "path <text>" lines. K-mer path graph ops: set_refidx_start_end,
// markCycleEdges, hasOffsetConflict <tolerance>, mergeLinearKmers,
// countPathReads, prune <maxVars> <initErr> <minLod> <minSeedLod>, unselected
// <maxVars> <rate> <minLod> <minSeedLod>, countPaths, enumeratePaths [debug],
// dump. Each prints its result line and then the dump.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ToolInput.h"
#include "algo/assembler/graph/KmerPathGraph.h"
#include "algo/assembler/haplotype/ReadSequenceList.h"
#include "algo/assembler/graph/SeqStringGraph.h"
#include "algo/assembler/graph/SeqStringGraphPaths.h"
#include "algo/assembler/graph/SeqStringGraphUtil.h"
#include "base/OutputStaging.h"

using namespace GRAPH;

namespace {

using toolinput::parseInt;

// Prefixes the tool's name and hands back failLine's value, so that a "return fail(...)" in run
// ends the whole run and that value becomes the exit status.
int fail(int lineNo, const std::string& line, const std::string& what) {
    return toolinput::failLine("seq_graph_dump", lineNo, line, what);
}

// The whole text must be a number: strtod leaves end at the first character it could not use, so
// "0.5x" stops at 'x' and is refused. An empty string would leave end on the terminator and look
// complete, hence the separate test. out is written even when the result is false.
bool parseDouble(const std::string& s, double& out) {
    char* end = nullptr;
    out = strtod(s.c_str(), &end);
    return !s.empty() && *end == '\0';
}

// An empty string passes, which lets a vertex given as "-" through. The cast matters because
// isalpha is undefined for negative char values.
bool lettersOnly(const std::string& s) {
    for (char c : s)
        if (!isalpha(static_cast<unsigned char>(c))) return false;
    return true;
}

// One sequence-graph case. Members are destroyed in reverse order, so the graph goes before the id
// factory it was constructed with; keep ids declared ahead of graph.
struct SeqCase {
    IdFactory ids;
    std::unique_ptr<SeqStringGraph> graph;
    // Input id to vertex, filled by the v lines alone. The e, refsource and refsink lines resolve
    // their ids here, while the suffix operations use find.
    std::map<long, Vertex> byId;
    // One above the largest vertex id so far, or the larger value a nextid line asked for. It has
    // no effect on the factory until fixIds runs.
    long nextId = 0;
    // Set by the first op line; from then on v, e and nextid lines are refused.
    bool idsFixed = false;

    // Returns the address of the first stored vertex with this id, or null, which the caller
    // reports as a bad line.
    Vertex find(long id) {
        // Vertices made by the operations are looked up by walking the graph.
        for (auto& n : graph->vertices())
            if (n.value.id == id) return &n;
        return nullptr;
    }
    // Draws and discards ids until the factory's next one is at least nextId. With vertices 0 and
    // 4, nextId is 5, so an operation that makes a vertex cannot reuse 4. It works once per case,
    // as later operations draw from the same factory and its count has to carry on.
    void fixIds() {
        if (idsFixed) return;
        idsFixed = true;
        while (ids.peek() < nextId) ids.nextId();
    }
    // The dot printer writes to a C++ stream while the rest of the output goes through stdio, so
    // the text is collected first and then put out by fputs, which keeps it in order with the
    // printf lines.
    void print() const {
        std::ostringstream dot;
        printSeqStringGraphDot(*graph, dot, 0, true);
        fputs(dot.str().c_str(), stdout);
        printf("next_id %d\n", graph->idFactory.peek());
    }
};

struct KmerCase {
    ReadSequenceList list{0, 0};
    // Owns the bases whose c_str() pointers are passed to list.add. Appending to a deque leaves
    // existing elements where they are; a vector could move the strings, and the pointers to short
    // ones stored inline would dangle.
    std::deque<std::string> texts;
    std::unique_ptr<KmerPathGraph> graph;
};

// "-" or seq:pos[,seq:pos...] into a new occurrence list; -1 for "-".
bool parseOccurrences(KmerCase& c, const std::string& s, int32_t& index) {
    if (s == "-") {
        index = -1;
        return true;
    }
    KmerOccurrences occ;
    occ.length = c.graph->k;
    std::istringstream in(s);
    // Items are split at commas, then at the first colon: "0:3,1:5" means position 3 of sequence 0
    // and position 5 of sequence 1.
    for (std::string item; std::getline(in, item, ',');) {
        const size_t colon = item.find(':');
        long seq = 0, pos = 0;
        if (colon == std::string::npos || !parseInt(item.substr(0, colon), seq) ||
            !parseInt(item.substr(colon + 1), pos))
            return false;
        // The number is the position of the seq line in the input, so 0 is the reference. The sign
        // is tested first because a negative value cast to size_t would become huge.
        if (seq < 0 || size_t(seq) >= c.list.entries.size()) return false;
        const ReadSequence& r = c.list.entries[size_t(seq)].sequence;
        // The whole k-mer has to lie in [start, stop). With k 3 and stop 10, position 7 is the
        // last one accepted, since 7 + 3 is 10.
        if (pos < r.start || pos + c.graph->k > r.stop) return false;
        // The occurrence points at the sequence inside the list entry rather than copying it.
        occ.list.push_back({&r, int32_t(pos)});
    }
    // Appended only after every item has parsed, so a bad item adds nothing to the graph. The
    // index is that of the new last list: with two lists present it becomes 2.
    c.graph->occurrences.push_back(std::move(occ));
    index = int32_t(c.graph->occurrences.size() - 1);
    return true;
}

void printPaths(const std::vector<HaplotypeInfo>& paths) {
    for (const HaplotypeInfo& h : paths) printf("path %s\n", h.toString().c_str());
}

// Executes the input line by line against one current graph. A graph line replaces it, the other
// lines build it up or run an operation on it, and the first bad line ends the run with fail's
// value. The commit at the end is reached only when the input runs out without an error.
int run() {
    std::unique_ptr<SeqCase> sc;
    std::unique_ptr<KmerCase> kc;
    std::string line, kind;
    std::vector<std::string> a;
    int lineNo = 0;
    while (toolinput::nextWords(std::cin, lineNo, line, kind, a)) {
        // Runs parallel to the words in a: num[i] is the value of a[i] once ints has covered i,
        // and 0 otherwise.
        std::vector<long> num(a.size(), 0);
        // Parses the words of the half-open range [from, to) and fails when the range goes past
        // the last word. An empty range succeeds, so ints(1, a.size()) accepts an operation
        // without its optional argument.
        auto ints = [&](size_t from, size_t to) {
            if (to > a.size()) return false;
            for (size_t i = from; i < to; ++i)
                if (!parseInt(a[i], num[i])) return false;
            return true;
        };
        if (kind == "graph") {
            if (a.size() != 2 || !ints(1, 2)) return fail(lineNo, line, "expected graph seq|kmer <k>");
            // Dropping both cases keeps at most one of them set, which the choice of branch below
            // depends on.
            sc.reset();
            kc.reset();
            if (a[0] == "seq") {
                if (num[1] < 1) return fail(lineNo, line, "the k-mer size must be at least 1");
                sc = std::make_unique<SeqCase>();
                sc->graph = std::make_unique<SeqStringGraph>(int(num[1]), sc->ids);
            } else if (a[0] == "kmer") {
                if (num[1] < 0) return fail(lineNo, line, "negative k");
                kc = std::make_unique<KmerCase>();
                kc->graph = std::make_unique<KmerPathGraph>();
                kc->graph->k = int32_t(num[1]);
            } else {
                return fail(lineNo, line, "unknown graph kind");
            }
            continue;
        }
        if (!sc && !kc) return fail(lineNo, line, "no graph line before this one");
        if (sc) {
            SeqStringGraph& g = *sc->graph;
            if (kind == "v") {
                // The factory was moved past the ids known at the first operation, so a vertex
                // added later could carry an id that has already been given out.
                if (sc->idsFixed) return fail(lineNo, line, "vertex after the first operation");
                if (a.size() < 2 || a.size() > 4 || !ints(0, 1) || num[0] < 0)
                    return fail(lineNo, line, "expected v <id >= 0> <sequence|-> [mark|-] [hasRefEdge]");
                // Words are separated by blanks and cannot be empty, so "-" stands for the empty
                // sequence.
                const std::string seq = a[1] == "-" ? "" : a[1];
                if (!lettersOnly(seq)) return fail(lineNo, line, "a sequence holds letters only");
                if (sc->byId.count(num[0])) return fail(lineNo, line, "duplicate vertex id");
                SeqStringVertex v;
                v.sequence = seq;
                v.id = int32_t(num[0]);
                if (a.size() >= 3 && a[2] != "-") {
                    // The quote and the backslash are special inside a quoted dot string.
                    if (a[2].size() != 1 || isspace(static_cast<unsigned char>(a[2][0])) || a[2][0] == '"' ||
                        a[2][0] == '\\')
                        return fail(lineNo, line, "a mark is one printable character");
                    v.mark = a[2][0];
                }
                if (a.size() == 4) {
                    if (!ints(3, 4) || (num[3] != 0 && num[3] != 1)) return fail(lineNo, line, "hasRefEdge is 0 or 1");
                    v.hasRefEdge = num[3] == 1;
                }
                sc->byId[num[0]] = g.addVertex(v);
                // Ids may come in any order: 7 and then 3 leaves nextId at 8.
                sc->nextId = std::max(sc->nextId, num[0] + 1);
            } else if (kind == "e") {
                if (sc->idsFixed) return fail(lineNo, line, "edge after the first operation");
                if (a.size() != 4 || !ints(0, 4) || (num[3] != 0 && num[3] != 1))
                    return fail(lineNo, line, "expected e <source> <target> <multiplicity> <isRef 0|1>");
                // The ids are checked with count first because operator[] on a missing key would
                // insert a null vertex.
                if (!sc->byId.count(num[0]) || !sc->byId.count(num[1])) return fail(lineNo, line, "unknown vertex id");
                addOrMergeEdge(g, sc->byId[num[0]], sc->byId[num[1]], int32_t(num[2]), num[3] == 1);
            } else if (kind == "nextid") {
                // A value at or below an id in use would let the factory give out a duplicate.
                // With a largest id of 4, 5 is the lowest value accepted.
                if (sc->idsFixed || a.size() != 1 || !ints(0, 1) || num[0] < sc->nextId)
                    return fail(lineNo, line, "expected nextid <n> above every vertex id, before any op");
                sc->nextId = num[0];
            } else if (kind == "refsource" || kind == "refsink") {
                if (a.size() != 1 || !ints(0, 1) || !sc->byId.count(num[0])) return fail(lineNo, line, "unknown vertex id");
                (kind == "refsource" ? g.refSource : g.refSink) = sc->byId[num[0]];
            } else if (kind == "op") {
                // This comes before any operation is chosen, so even a pure printing one such as
                // dot closes the building phase.
                sc->fixIds();
                if (a.empty()) return fail(lineNo, line, "expected op <name>");
                const std::string& op = a[0];
                bool result = false;
                if (op == "mergeLinearChains" && a.size() == 1) {
                    result = mergeLinearChains(g);
                } else if (op == "mergeDiamonds" && a.size() == 1) {
                    result = mergeDiamonds(g);
                } else if (op == "mergeTails" && a.size() == 1) {
                    result = mergeTails(g);
                } else if ((op == "splitSuffix" || op == "mergeSuffix") && a.size() == 2 && ints(1, 2)) {
                    Vertex v = sc->find(num[1]);
                    if (!v) return fail(lineNo, line, "no vertex with that id");
                    result = op == "splitSuffix" ? SplitCommonSuffix::split(g, v) : mergeCommonSuffix(g, v);
                } else if (op == "simplify" && (a.size() == 3 || a.size() == 4) && ints(1, 3)) {
                    result = simplifyGraph(num[2] != 0, g, a.size() == 4 ? a[3] : std::string(), int(num[1]));
                } else if (op == "bestPaths" && (a.size() == 2 || a.size() == 3) && ints(1, a.size())) {
                    std::vector<HaplotypeInfo> paths;
                    // The size is tested before num[2] is read, as num has only as many elements
                    // as there are words.
                    enumerateBestPaths(g, int(num[1]), paths, a.size() == 3 && num[2] != 0);
                    printf("paths %zu\n", paths.size());
                    printPaths(paths);
                    fflush(stdout);
                    // Skips the shared result line and graph print below; dot and graphs leave the
                    // same way.
                    continue;
                } else if (op == "dot" && a.size() <= 2 && ints(1, a.size())) {
                    std::ostringstream dot;
                    printSeqStringGraphDot(g, dot, a.size() == 2 ? int(num[1]) : 0, true);
                    fputs(dot.str().c_str(), stdout);
                    continue;
                } else if (op == "graphs" && a.size() == 3 && ints(1, 3)) {
                    GraphWriterSettings settings;
                    settings.singleGraph = num[1] != 0;
                    settings.wrap = int(num[2]);
                    std::ostringstream dot;
                    printGraphsDot(settings, {&g, &g}, dot);
                    fputs(dot.str().c_str(), stdout);
                    continue;
                } else {
                    return fail(lineNo, line, "unknown operation or bad arguments");
                }
                printf("result %s %d\n", op.c_str(), result ? 1 : 0);
                sc->print();
                fflush(stdout);
            } else {
                return fail(lineNo, line, "unknown line for a sequence graph");
            }
            continue;
        }
        // Only reached when sc is null, and the check above then guarantees that kc is set.
        KmerPathGraph& g = *kc->graph;
        // Taken before this line adds anything; node numbers are valid from 0 to nodes - 1.
        const long nodes = long(g.kmers.size());
        if (kind == "seq") {
            // Occurrences point into the list's entries, so the list must not grow once a node may
            // refer to it.
            if (!g.kmers.empty()) return fail(lineNo, line, "sequences come before the nodes");
            if ((a.size() != 1 && a.size() != 3) || (a.size() == 3 && !ints(1, 3)))
                return fail(lineNo, line, "expected seq <bases> [<start> <stop>]");
            kc->texts.push_back(a[0]);
            const long len = long(a[0].size());
            const long start = a.size() == 3 ? num[1] : 0, stop = a.size() == 3 ? num[2] : len;
            if (start < 0 || start > stop || stop > len) return fail(lineNo, line, "start and stop outside the bases");
            const bool ref = kc->list.entries.empty();
            // The pointer comes from the stored text, not from a[0], whose words are replaced when
            // the next line is read.
            kc->list.add(ref ? "ref" : "read", UNNAMED_SAMPLE, kc->texts.back().c_str(), int(start), int(stop), 1,
                         ref, 0, int(len));
        } else if (kind == "node") {
            if (!g.paths.empty()) return fail(lineNo, line, "nodes come before the paths");
            int32_t refOcc = -1, readOcc = -1;
            if (a.size() != 3 || !ints(0, 1) || (num[0] != 0 && num[0] != 1))
                return fail(lineNo, line, "expected node <isRef 0|1> <refOcc> <readOcc>");
            // The reference list is parsed first and so gets the lower index. In a fresh graph
            // "0:0 0:0,1:4" gives 0 and 1, while "- 1:4" gives -1 and 0.
            if (!parseOccurrences(*kc, a[1], refOcc) || !parseOccurrences(*kc, a[2], readOcc))
                return fail(lineNo, line, "bad occurrence list (seq:pos inside a listed sequence)");
            g.addKmer(refOcc, readOcc, num[0] == 1);
        } else if (kind == "path") {
            // Word 2 holds the bases, so the two integer ranges leave it out.
            if (a.size() != 4 || !ints(0, 2) || !ints(3, 4) || (num[3] != 0 && num[3] != 1))
                return fail(lineNo, line, "expected path <start> <end> <seq> <isRef 0|1>");
            if (num[0] < 0 || num[0] >= nodes || num[1] < 0 || num[1] >= nodes) return fail(lineNo, line, "unknown node");
            if (long(a[2].size()) <= g.k) return fail(lineNo, line, "a path's bases must be longer than k");
            std::string seq = a[2];
            g.addPath(int(num[0]), int(num[1]), seq, num[3] == 1);
        } else if (kind == "refsource" || kind == "refsink") {
            if (a.size() != 1 || !ints(0, 1) || num[0] < 0 || num[0] >= nodes) return fail(lineNo, line, "unknown node");
            (kind == "refsource" ? g.ref_source : g.ref_sink) = int32_t(num[0]);
        } else if (kind == "op") {
            if (a.empty()) return fail(lineNo, line, "expected op <name>");
            const std::string& op = a[0];
            double d[3] = {0, 0, 0};
            // Matches the shared form of prune and unselected: "op prune 5 0.01 1 2" puts 5 in
            // num[1] and 0.01, 1 and 2 in d.
            auto doubles = [&]() {
                return a.size() == 5 && ints(1, 2) && parseDouble(a[2], d[0]) && parseDouble(a[3], d[1]) &&
                       parseDouble(a[4], d[2]);
            };
            if (op == "set_refidx_start_end" && a.size() == 1) {
                // Unset ends must be refused before the next test, which uses them as indexes; a
                // negative one would turn into a huge size_t.
                if (g.ref_source < 0 || g.ref_sink < 0) return fail(lineNo, line, "refsource and refsink are not set");
                if (g.kmers[size_t(g.ref_source)].not_valid || g.kmers[size_t(g.ref_sink)].not_valid)
                    return fail(lineNo, line, "the reference source or sink is not valid");
                g.set_refidx_start_end();
                printf("result %s\n", op.c_str());
            } else if (op == "markCycleEdges" && a.size() == 1) {
                printf("result %s %d\n", op.c_str(), g.markCycleEdges() ? 1 : 0);
            } else if (op == "hasOffsetConflict" && a.size() == 2 && ints(1, 2)) {
                printf("result %s %d\n", op.c_str(), g.hasOffsetConflict(int(num[1])) ? 1 : 0);
            } else if (op == "mergeLinearKmers" && a.size() == 1) {
                g.mergeLinearKmers();
                printf("result %s\n", op.c_str());
            } else if (op == "countPathReads" && a.size() == 1) {
                g.countPathReads();
                printf("result %s\n", op.c_str());
                // Numbers are positions in the vector, so entries marked not_valid leave gaps
                // instead of shifting the later ones.
                for (size_t i = 0; i < g.paths.size(); ++i)
                    if (!g.paths[i].not_valid)
                        printf("support P%zu %llu %llu\n", i, static_cast<unsigned long long>(g.paths[i].start_support),
                               static_cast<unsigned long long>(g.paths[i].end_support));
                for (size_t i = 0; i < g.kmers.size(); ++i)
                    if (!g.kmers[i].not_valid)
                        printf("reads V%zu %llu\n", i, static_cast<unsigned long long>(g.kmers[i].read_count));
            } else if ((op == "prune" || op == "unselected") && doubles()) {
                if (op == "prune") {
                    g.prune(int(num[1]), d[0], d[1], d[2]);
                    printf("result %s\n", op.c_str());
                } else {
                    printf("result %s", op.c_str());
                    for (int32_t id : g.unselectedPaths(int(num[1]), d[0], d[1], d[2])) printf(" %d", id);
                    printf("\n");
                }
            } else if (op == "countPaths" && a.size() == 1) {
                printf("result %s %llu\n", op.c_str(), static_cast<unsigned long long>(g.countPaths()));
            } else if (op == "enumeratePaths" && a.size() <= 2 && ints(1, a.size())) {
                std::vector<HaplotypeInfo> paths;
                g.enumeratePaths(paths, a.size() == 2 && num[1] != 0);
                printf("result %s %zu\n", op.c_str(), paths.size());
                printPaths(paths);
            } else if (op == "dump" && a.size() == 1) {
                // Nothing more to do here, since the dump below follows every k-mer graph
                // operation.
                printf("result %s\n", op.c_str());
            } else {
                return fail(lineNo, line, "unknown operation or bad arguments");
            }
            fflush(stdout);
            g.dump(stdout);
            fflush(stdout);
        } else {
            return fail(lineNo, line, "unknown line for a k-mer path graph");
        }
    }
    // A graph dump is an output like a run's: in place once committed.
    return commitRunOutputs() ? 0 : 1;
}

}  // namespace

// The exit status is fail's value after a bad line, otherwise 0 or 1 from the final commit.
int main() { return run(); }
