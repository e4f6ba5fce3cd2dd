/*
 * Turns sequences into paths of k-mer vertices in one graph. The constructor numbers the k-mers
 * through the factory and caches the ids by sample; each build call resets the tables indexed by
 * k-mer id and threads the cached sequences one after another. buildGraph first counts repeats,
 * and a k-mer that repeats within a sequence gets no entry in kmerVertices, so its copies stay
 * apart. Order matters, because earlier sequences decide which vertices and edges later ones find.
 */
#include "algo/assembler/graph/ReadSequenceKmerGraphBuilder.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <sstream>
#include <unordered_map>

#include "base/Profile.h"

namespace GRAPH {

namespace {
ProfileCounter* counter(const char* name) { return getProfileCounter(name); }
ProfileCounter* prepareCounter() {
    static ProfileCounter* c = counter("\"assemble_kg_build_prepare\"");
    return c;
}
ProfileCounter* calcsizeCounter() {
    static ProfileCounter* c = counter("\"assemble_kg_build_calcsize\"");
    return c;
}
ProfileCounter* threadingCounter() {
    static ProfileCounter* c = counter("\"assemble_kg_build_threading\"");
    return c;
}
ProfileCounter* clearCounter() {
    static ProfileCounter* c = counter("\"assemble_kg_build_clear\"");
    return c;
}
}  // namespace

ReadSequenceKmerGraphBuilder::ReadSequenceKmerGraphBuilder(
    KMerFactory& kmerFactory, const ReadSequenceList& sequences, int kmerSize,
    bool startAtExistingVertex, bool, char, int sampleCapacity, bool allowNonUniqueKmersInRef,
    bool allowNonUniqueKmersInReads)
    : kmerSize(kmerSize),
      sampleCapacity(sampleCapacity),
      allowNonUniqueKmersInRef(allowNonUniqueKmersInRef),
      allowNonUniqueKmersInReads(allowNonUniqueKmersInReads),
      startAtExistingVertex(startAtExistingVertex),
      kmerFactory_(kmerFactory),
      sequences_(sequences) {
    assert(kmerSize >= 1);
    ProfileTimer t(prepareCounter());
    prepareKmers();
}

ReadSequenceKmerGraphBuilder::~ReadSequenceKmerGraphBuilder() {
    ProfileTimer t(clearCounter());
    clearSequences();
}

void ReadSequenceKmerGraphBuilder::clearSequences() { samples.clear(); }

std::string ReadSequenceKmerGraphBuilder::toString() const {
    return "ReadThreadingAssembler{kmerSize=" + std::to_string(kmerSize) + "}";
}

// Groups follow the first appearance of a sample in the list. Samples are told apart by pointer,
// so equal names at two addresses make two groups.
void ReadSequenceKmerGraphBuilder::prepareKmers() {
    samples.clear();
    std::unordered_map<const char*, size_t> groupOf;
    for (const auto& e : sequences_.entries) {
        // With k = 25, start 3 and stop 27 leave 24 bases, so the sequence is left out. This keeps
        // stop - kmerSize at or above start for those that remain.
        if (e.sequence.stop - e.sequence.start < kmerSize) continue;
        auto it = groupOf.find(e.sample);
        if (it == groupOf.end()) {
            it = groupOf.emplace(e.sample, samples.size()).first;
            samples.push_back({e.sample, {}});
        }
        auto c = std::make_unique<ReadSequenceWithKmerCache>();
        // Only the address is kept, so the list's entries must not move while the builder holds
        // them.
        c->sequence = &e.sequence;
        kmerFactory_.kmerize(kmerSize, e.sequence, c->kmerIds);
        samples[it->second].sequences.push_back(std::move(c));
    }
}

// Stamps each k-mer id with the serial of the sequence it was seen in, so the tables need no
// clearing between sequences. For ids 5, 7, 5, 5 the second 5 raises nonUniqueCounts[5] to 1 and
// the third is stopped by repeatedIn_: the count is of sequences, not occurrences. nonUniqueCounts
// must be sized beforehand.
bool ReadSequenceKmerGraphBuilder::countNonUnique() {
    ProfileTimer t(calcsizeCounter());
    bool refHasRepeat = false, first = true;
    seenIn_.assign(kmerFactory_.kmerCount(), UINT32_MAX);
    repeatedIn_.assign(kmerFactory_.kmerCount(), UINT32_MAX);
    uint32_t serial = 0;
    for (const SampleGroup& g : samples) {
        for (const auto& c : g.sequences) {
            const size_t n = size_t(c->sequence->stop - kmerSize + 1);
            bool repeats = false;
            for (size_t i = 0; i < n; ++i) {
                const uint64_t id = c->kmerIds[i];
                if (seenIn_[id] != serial) {
                    seenIn_[id] = serial;
                } else if (repeatedIn_[id] != serial) {
                    repeatedIn_[id] = serial;
                    ++nonUniqueCounts[id];
                    repeats = true;
                }
            }
            ++serial;
            if (first) refHasRepeat = repeats;
            first = false;
        }
    }
    return refHasRepeat;
}

// A refusal drops the cached sequences, so a further call on the same builder finds nothing to
// thread and returns an empty graph, not null.
std::unique_ptr<SeqKmerGraph> ReadSequenceKmerGraphBuilder::buildGraph(IdFactory& idFactory,
                                                                       int debugFlags) {
    nonUniqueCounts.clear();
    kmerVertices.clear();
    threadingDone = false;
    dotCounter = 0;
    refSourceIdx = -1;
    auto graph = std::make_unique<SeqKmerGraph>(kmerSize, idFactory, sampleCapacity);
    {
        ProfileTimer t(prepareCounter());
        nonUniqueCounts.assign(kmerFactory_.kmerCount(), 0);
        kmerVertices.assign(kmerFactory_.kmerCount(), nullptr);
    }
    const bool refHasRepeat = countNonUnique();
    if (refHasRepeat && !allowNonUniqueKmersInRef) {
        ProfileTimer t(clearCounter());
        clearSequences();
        return nullptr;
    }
    // The counts include the reference's own repeats, so a repeating reference gets through only
    // with both flags set.
    if (!allowNonUniqueKmersInReads &&
        std::any_of(nonUniqueCounts.begin(), nonUniqueCounts.end(), [](int32_t n) { return n != 0; })) {
        clearSequences();
        return nullptr;
    }
    return thread(idFactory, debugFlags, std::move(graph));
}

// Leaves out countNonUnique, so all counts stay 0: every k-mer passes as unique, its first vertex
// is registered and later occurrences return to it.
std::unique_ptr<SeqKmerGraph> ReadSequenceKmerGraphBuilder::buildThreadingGraph(IdFactory& idFactory,
                                                                               int debugFlags) {
    countBackwards = false;
    mergeIntoExisting = true;
    nonUniqueCounts.clear();
    kmerVertices.clear();
    threadingDone = false;
    dotCounter = 0;
    refSourceIdx = -1;
    auto graph = std::make_unique<SeqKmerGraph>(kmerSize, idFactory, sampleCapacity);
    nonUniqueCounts.assign(kmerFactory_.kmerCount(), 0);
    kmerVertices.assign(kmerFactory_.kmerCount(), nullptr);
    return thread(idFactory, debugFlags, std::move(graph));
}

std::unique_ptr<SeqKmerGraph> ReadSequenceKmerGraphBuilder::thread(IdFactory&, int debugFlags,
                                                                  std::unique_ptr<SeqKmerGraph> graph) {
    {
        ProfileTimer t(threadingCounter());
        for (const SampleGroup& g : samples) {
            for (const auto& c : g.sequences) {
                handleReadSequence(*graph, *c);
                if (debugFlags & 0x20) {
                    const ReadSequence& s = *c->sequence;
                    std::ostringstream out;
                    writeDot(*graph, out);
                    fprintf(stderr, "threading_%d.%d.%s.%s_%d_%d.dot\n%s", kmerSize, dotCounter++,
                            g.sample ? g.sample : "(null)", s.name ? s.name : "(null)", s.start,
                            s.stop, out.str().c_str());
                }
            }
            // Closes the sample on every edge; one it did not touch receives a total of 0. Without
            // this step between groups, the counts of two samples would run into one.
            for (auto& e : graph->edges()) e.value.flushSampleMultiplicity();
        }
    }
    threadingDone = true;
    for (Vertex v : kmerVertices)
        if (v) SeqKmerGraph::value(v).mark = '+';
    return graph;
}

// Registers the vertex only for a k-mer that does not repeat and has none yet, so no later
// sequence can merge into an arbitrary copy of a repeated one.
Vertex ReadSequenceKmerGraphBuilder::createVertex(SeqKmerGraph& graph, uint64_t id) {
    MultiSampleKmerVertex x;
    x.kmer = kmerFactory_.kmer(id);
    x.kmerId = int32_t(id);
    x.id = graph.idFactory.nextId();
    Vertex v = graph.addVertex(x);
    if (nonUniqueCounts[id] == 0 && kmerVertices[id] == nullptr) kmerVertices[id] = v;
    return v;
}

// Credits a sequence that starts mid-path to the upstream edges its first k-mer already spells.
// offset is the base of k that the preceding vertex must end with: for ACGT the walk begins at 2
// and wants predecessors ending in G, then C, then A, and stops at -1. Unless countThroughBranches
// is set, it also stops where several edges come in.
void ReadSequenceKmerGraphBuilder::countBack(SeqKmerGraph& graph, Vertex v, const Kmer& k, int offset,
                                             int count) {
    if (offset == -1) return;
    const auto& in = graph.inEdges(v);
    for (size_t i = 0; i < in.size(); ++i) {
        const Kmer& u = *SeqKmerGraph::value(in[i].other).kmer;
        if (k.bases[offset] == u.bases[u.length - 1] && (countThroughBranches || in.size() == 1)) {
            in[i].edge->value.incrementMultiplicity(count);
            countBack(graph, in[i].other, k, offset - 1, count);
        }
    }
}

Vertex ReadSequenceKmerGraphBuilder::traceNextKmerNotFound(SeqKmerGraph& graph, const ReadSequence& s,
                                                          uint64_t id) {
    (void)graph;
    if (mergeIntoExisting) return kmerVertices[id];
    if (int64_t(id) == refSourceIdx) return nullptr;  // nothing merges into the reference's start
    Vertex next = kmerVertices[id];
    // Holds as long as the reference is threaded before sequences that share its k-mers; its own
    // repeated k-mers are never registered.
    assert(!(s.isRef && next) && "uniqueMergeVertex == null_vertex()");
    return next;
}

void ReadSequenceKmerGraphBuilder::handleReadSequence(SeqKmerGraph& graph,
                                                      const ReadSequenceWithKmerCache& cache) {
    const ReadSequence& s = *cache.sequence;
    const std::vector<uint64_t>& ids = cache.kmerIds;
    const int last = s.stop - kmerSize;
    int i0 = -1;
    if (s.isRef) {
        i0 = 0;
    } else {
        // The last k-mer is not tried, as a start there would add no edge. With stop 10 and k = 4,
        // last is 6 and starts up to 5 are tried; without a suitable one the sequence is skipped.
        for (int i = s.start; i < last; ++i) {
            const bool ok = startAtExistingVertex ? kmerVertices[ids[size_t(i)]] != nullptr
                                                  : nonUniqueCounts[ids[size_t(i)]] == 0;
            if (ok) {
                i0 = i;
                break;
            }
        }
        if (i0 < 0) return;
    }
    Vertex s0 = kmerVertices[ids[size_t(i0)]];
    if (!s0) s0 = createVertex(graph, ids[size_t(i0)]);
    if (countBackwards) countBack(graph, s0, *SeqKmerGraph::value(s0).kmer, kmerSize - 2, s.count);
    Vertex prev = s0;
    for (int i = i0 + 1; i <= last; ++i) {
        const uint64_t id = ids[size_t(i)];
        SeqKmerGraph::Edge follow = nullptr;
        // An existing edge to the right k-mer comes before the kmerVertices lookup. This is how a
        // sequence finds the proper copy of a repeated k-mer, which has no entry there.
        for (const auto& a : graph.outEdges(prev))
            if (uint64_t(a.other->value.kmerId) == id) {
                follow = a.edge;
                break;
            }
        if (follow) {
            follow->value.incrementMultiplicity(s.count);
            prev = follow->target;
            continue;
        }
        Vertex next = traceNextKmerNotFound(graph, s, id);
        if (!next) next = createVertex(graph, id);
        std::unique_ptr<MultiSampleEdge> made = graph.createEdge(s.isRef, s.count);
        if (SeqKmerGraph::Edge e = graph.findEdge(prev, next)) {
            e->value.mergeInto(*made);
        } else {
            graph.addEdge(prev, next, *made);
            if (made->isRef) {
                SeqKmerGraph::value(prev).hasRefEdge = true;
                SeqKmerGraph::value(next).hasRefEdge = true;
            }
        }
        prev = next;
    }
    if (s.isRef) {
        assert(refSourceIdx == -1);
        refSourceIdx = int32_t(ids[size_t(s.start)]);
        graph.refSource = s0;
        graph.refSink = prev;
        graph.refSourceKmerId = int32_t(ids[size_t(i0)]);
        graph.refSinkKmerId = int32_t(ids[size_t(last)]);
    }
}

void ReadSequenceKmerGraphBuilder::mapKmersToVertices(const SeqKmerGraph& graph,
                                                      std::vector<Vertex>& table) const {
    // Existing entries survive the resize, so a table reused from another graph can still hold
    // that graph's vertices for k-mers absent here.
    table.resize(kmerFactory_.kmerCount(), nullptr);
    for (const auto& n : graph.vertices())
        table[size_t(n.value.kmerId)] = const_cast<SeqKmerGraph::VertexNode*>(&n);
}

// buckets must already be large enough. With offset 100, node 4 goes to bucket 4 for the reference
// and 104 for a read; an offset no smaller than the number of nodes keeps the ranges apart.
void ReadSequenceKmerGraphBuilder::collectKmerOccurrences(
    const int32_t* kmerToNode, std::vector<std::vector<KmerOccurrence>>& buckets, int offset) const {
    for (const SampleGroup& g : samples)
        for (const auto& c : g.sequences) {
            const ReadSequence* s = c->sequence;
            for (size_t i = size_t(s->start); i < c->kmerIds.size(); ++i) {
                const int32_t n = kmerToNode[c->kmerIds[i]];
                if (n >= 0) buckets[size_t(s->isRef ? n : n + offset)].push_back({s, int32_t(i)});
            }
        }
}

}  // namespace GRAPH
