/*
 * Holds a graph of k-mers and the sequences between them, and answers questions about its cycles,
 * offset drift, read support and spelled-out haplotypes. addKmer and addPath fill it, and each
 * path's id sits in the lists of both its end nodes, which every edit has to keep in step.
 * hasOffsetConflict reads the offsets that set_refidx_start_end writes, and unselectedPaths reads
 * the supports that countPathReads writes. Two walkers carry the searches: walkFrom uses the visit
 * marks in the nodes, which its callers reset first, while postOrderFrom uses marks owned by the
 * caller and combines results from end nodes back to start nodes.
 */
#include "algo/assembler/graph/KmerPathGraph.h"

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <limits>
#include <queue>
#include <utility>

#include "algo/assembler/haplotype/BaseCode.h"
#include "algo/assembler/graph/EdgeSupportScore.h"

namespace GRAPH {

namespace {

// Saturates instead of wrapping, since offsets are summed in 64 bits but stored in 32.
int32_t clampToInt32(int64_t v) {
    return int32_t(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// edgeSupportScore is handed int counts, so a larger 64-bit support is pinned at the int maximum
// instead of turning negative.
int clampCount(uint64_t v) { return int(std::min<uint64_t>(v, uint64_t(std::numeric_limits<int>::max()))); }

// An unsigned sum that wraps is smaller than either operand, so comparing with a alone detects it:
// the maximum plus 1 gives 0, which is below a, and the maximum is returned.
uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    const uint64_t s = a + b;
    return s < a ? std::numeric_limits<uint64_t>::max() : s;
}

void replaceId(std::vector<int32_t>& list, int32_t from, int32_t to) {
    std::replace(list.begin(), list.end(), from, to);
}

enum class Step { Skip, Enter, Stop };

// Depth first from root along out-paths with an explicit stack, visit marks
// in the nodes (1 on the stack, 2 finished). step(node, path) looks at each
// out-path in order and says whether to enter its unvisited end node or to
// stop the whole walk; true when it was stopped.
template <class StepFn>
bool walkFrom(KmerPathGraph& g, int32_t root, std::vector<std::pair<int32_t, size_t>>& stack, StepFn step) {
    // The root's mark is overwritten without a look, so callers pass a root that is still
    // unvisited, and an empty stack.
    g.kmers[size_t(root)].visit = 1;
    stack.emplace_back(root, 0);
    while (!stack.empty()) {
        // Both names refer into the top stack entry. The push further down may move the entries,
        // so neither may be read after it.
        auto& [n, next] = stack.back();
        KmerNode& node = g.kmers[size_t(n)];
        if (next == node.out_paths.size()) {
            node.visit = 2;
            stack.pop_back();
            continue;
        }
        // Advancing before the step makes the node resume at its following out-path once an
        // entered node has been popped.
        const int32_t id = node.out_paths[next++];
        const int32_t from = n;
        switch (step(from, id)) {
            case Step::Stop:
                // The visit marks stay as they are after a stop; the next search has to reset
                // them.
                stack.clear();
                return true;
            case Step::Enter: {
                const int32_t t = g.paths[size_t(id)].end_kmer_id;
                g.kmers[size_t(t)].visit = 1;
                stack.emplace_back(t, 0);
                break;
            }
            case Step::Skip:
                break;
        }
    }
    return false;
}


// Post-order walk from root with an explicit stack over nodes not yet
// marked: leaf(n) when n has no out-paths, join(n, path) for each out-path
// once its end node is finished or already marked (still on the stack in a
// cycle), done(n) when all of n's out-paths are joined.
template <class Leaf, class Join, class Done>
void postOrderFrom(const KmerPathGraph& g, int32_t root, std::vector<char>& marked,
                   std::vector<std::pair<int32_t, size_t>>& stack, Leaf leaf, Join join, Done done) {
    // A root that an earlier walk reached keeps the result computed then, which lets several roots
    // share one set of marks.
    if (marked[size_t(root)]) return;
    marked[size_t(root)] = 1;
    stack.emplace_back(root, 0);
    while (!stack.empty()) {
        auto& [n, next] = stack.back();
        const KmerNode& node = g.kmers[size_t(n)];
        if (node.out_paths.empty() && next == 0) leaf(n);
        if (next == node.out_paths.size()) {
            const int32_t finished = n;
            stack.pop_back();
            done(finished);
            continue;
        }
        // next stays put while the end node is unmarked, so the same path comes up again after
        // that node is popped and is joined then. A path back to a node still on the stack is
        // joined at once, with whatever that node has gathered so far.
        const int32_t id = node.out_paths[next];
        const int32_t t = g.paths[size_t(id)].end_kmer_id;
        if (!marked[size_t(t)]) {
            // Entered first; its path is joined when it is finished.
            marked[size_t(t)] = 1;
            stack.emplace_back(t, 0);
            continue;
        }
        ++next;
        const int32_t from = n;
        join(from, id);
    }
}

}  // namespace

int32_t KmerPathGraph::addKmer(int32_t refOcc, int32_t readOcc, bool isRef) {
    KmerNode n;
    n.ref_occ = refOcc;
    n.read_occ = readOcc;
    n.is_ref = isRef;
    kmers.push_back(std::move(n));
    return int32_t(kmers.size() - 1);
}

int32_t KmerPathGraph::takeOccurrences(int32_t length) {
    // When the two sizes agree every list is taken and one is appended; otherwise the list at
    // occurrencesUsed is recycled, and clear keeps its capacity.
    if (size_t(occurrencesUsed) == occurrences.size()) occurrences.emplace_back();
    KmerOccurrences& o = occurrences[size_t(occurrencesUsed)];
    o.length = length;
    o.list.clear();
    return occurrencesUsed++;
}

void KmerPathGraph::addPath(int start_kmer_id, int end_kmer_id, std::string& seq, bool isRef) {
    assert((int)seq.size() > k && "(int)curr.seq.size()>k");
    assert(start_kmer_id >= 0 && start_kmer_id < (int)kmers.size());
    assert(end_kmer_id >= 0 && end_kmer_id < (int)kmers.size());
    KmerPath p;
    p.seq.swap(seq);
    seq.clear();
    p.start_kmer_id = start_kmer_id;
    p.end_kmer_id = end_kmer_id;
    p.is_ref = isRef;
    paths.push_back(std::move(p));
    const int32_t id = int32_t(paths.size() - 1);
    // Both lists must receive the id: walks follow out_paths, while merging and support counting
    // also need in_paths. A path from a node to itself appears in both lists of that node.
    kmers[size_t(start_kmer_id)].out_paths.push_back(id);
    kmers[size_t(end_kmer_id)].in_paths.push_back(id);
}

void KmerPathGraph::set_refidx_start_end() {
    assert(ref_source >= 0);
    assert(ref_sink >= 0);
    assert(ref_source < int32_t(kmers.size()) && ref_sink < int32_t(kmers.size()));
    assert(!kmers[size_t(ref_source)].not_valid);
    assert(!kmers[size_t(ref_sink)].not_valid);
    for (KmerNode& n : kmers) {
        // A k-mer that is repeated in the reference takes the position of its first listed
        // occurrence.
        if (!n.is_ref || n.ref_occ == -1) continue;
        const auto& occ = occurrences[size_t(n.ref_occ)].list;
        if (!occ.empty()) n.offset = occ[0].position;
    }
    // A source or sink k-mer found several times does not pin down one place in the reference, so
    // it gets no flag.
    auto once = [this](const KmerNode& n) {
        return n.ref_occ >= 0 && occurrences[size_t(n.ref_occ)].list.size() == 1;
    };
    if (once(kmers[size_t(ref_source)])) kmers[size_t(ref_source)].is_start = true;
    if (once(kmers[size_t(ref_sink)])) kmers[size_t(ref_sink)].is_end = true;
}

// A path closes a cycle when its end node is still on the stack, so it is an ancestor of the start
// node or that node itself. Which path gets flagged depends on where the walk enters: for A to B
// to A, starting at A flags the path from B.
bool KmerPathGraph::markCycleEdges() {
    for (KmerPath& p : paths) p.in_cycle = false;
    for (KmerNode& n : kmers) n.visit = 0;
    bool any = false;
    std::vector<std::pair<int32_t, size_t>> stack;
    auto step = [&](int32_t, int32_t id) {
        KmerPath& p = paths[size_t(id)];
        const uint8_t v = kmers[size_t(p.end_kmer_id)].visit;
        if (v == 1) p.in_cycle = any = true;
        return v == 0 ? Step::Enter : Step::Skip;
    };
    // Trying each unvisited valid node as a root also finds cycles that cannot be reached from any
    // node without in-paths.
    for (size_t i = 0; i < kmers.size(); ++i)
        if (!kmers[i].not_valid && kmers[i].visit == 0) walkFrom(*this, int32_t(i), stack, step);
    return any;
}

// Gives each non-reference node the offset implied by the route that enters it first, then tests
// later routes against it. Reference nodes must already have their offsets, and reference paths
// are not tested. A conflict ends the walk, so nodes not yet entered keep whatever offset they
// had.
bool KmerPathGraph::hasOffsetConflict(int tolerance) {
    for (KmerNode& n : kmers) n.visit = 0;
    if (ref_source < 0 || ref_source >= int32_t(kmers.size())) return false;
    std::vector<std::pair<int32_t, size_t>> stack;
    return walkFrom(*this, ref_source, stack, [&](int32_t from, int32_t id) {
        const KmerNode& node = kmers[size_t(from)];
        const KmerPath& p = paths[size_t(id)];
        KmerNode& t = kmers[size_t(p.end_kmer_id)];
        // The distance between the first bases of the two end k-mers: with k 3, ACGTA leads from
        // ACG to GTA, which is 5 - 3 = 2 bases on.
        const int64_t d = int64_t(p.seq.size()) - k;
        // A non-reference end node still on the stack is left out, so a loop back to it does not
        // count as a conflict.
        if (!p.is_ref && (t.is_ref || t.visit == 2)) {
            const int64_t o = int64_t(t.offset) - node.offset;
            // With the start at 10, the end at 15 and d 2, o is 5: a tolerance of 2 gives 2 < 3
            // and stops, while a tolerance of 3 lets it pass.
            if (d < o - tolerance || d > o + tolerance) return Step::Stop;
        }
        if (t.visit != 0) return Step::Skip;
        if (!t.is_ref) t.offset = clampToInt32(node.offset + d);
        return Step::Enter;
    });
}

// One pass is enough: a merge swaps one id for another in a neighbour's list, so the neighbours'
// path counts do not change and a chain shrinks node by node. Supports are not combined here; the
// surviving record keeps its old values until countPathReads runs again.
void KmerPathGraph::mergeLinearKmers() {
    for (size_t i = 0; i < kmers.size(); ++i) {
        KmerNode& node = kmers[i];
        if (node.not_valid || int32_t(i) == ref_source || int32_t(i) == ref_sink) continue;
        if (node.in_paths.size() != 1 || node.out_paths.size() != 1) continue;
        const int32_t e = node.in_paths[0], d = node.out_paths[0];
        KmerPath& pe = paths[size_t(e)];
        KmerPath& pd = paths[size_t(d)];
        // The end k-mer of pe is also the first k bases of pd, so those are dropped: with k 3,
        // ACGTA and GTACC join as ACGTACC. The min keeps substr from throwing on a sequence
        // shorter than k.
        const std::string tail = pd.seq.substr(std::min(pd.seq.size(), size_t(k)));
        pe.seq += tail;
        // The lower id survives, whichever side it is on. The outer node on the other side still
        // lists the dropped id, so it is replaced there.
        if (e < d) {
            pd.not_valid = true;
            pe.end_kmer_id = pd.end_kmer_id;
            pe.is_ref = pe.is_ref && pd.is_ref;
            replaceId(kmers[size_t(pd.end_kmer_id)].in_paths, d, e);
        } else {
            // pe holds the joined bases, so they are swapped into the surviving pd. If a node's
            // only path loops to itself, e equals d and this branch flags that path, and then the
            // node, as not valid.
            pe.seq.swap(pd.seq);
            pe.not_valid = true;
            pd.start_kmer_id = pe.start_kmer_id;
            pd.is_ref = pe.is_ref && pd.is_ref;
            replaceId(kmers[size_t(pe.start_kmer_id)].out_paths, e, d);
        }
        // The node keeps its old path lists, so code that scans kmers has to test not_valid before
        // using them.
        node.not_valid = true;
    }
}

// Looks up, for each read occurrence of a node's k-mer, which path the neighbouring read base
// belongs to. A read thus supports a path separately at its start and at its end, and the two
// counts of a long path can come from different reads.
void KmerPathGraph::countPathReads() {
    for (KmerPath& p : paths) p.start_support = p.end_support = 0;
    for (KmerNode& node : kmers) {
        if (node.not_valid) continue;
        node.read_count = 0;
        // Indexed by baseCode, whose result must stay within 0 to 5; -1 means that no path has
        // that base.
        int32_t inBy[6], outBy[6];
        std::fill(inBy, inBy + 6, -1);
        std::fill(outBy, outBy + 6, -1);
        for (int32_t q : node.in_paths) {
            const std::string& s = paths[size_t(q)].seq;
            // The base just before the end k-mer. For ACGTA with k 3 this is index 5 - 3 - 1 = 1,
            // the C before GTA; on the out side index 3 is the T after ACG.
            inBy[baseCode(s[s.size() - size_t(k) - 1])] = q;
        }
        for (int32_t s : node.out_paths) outBy[baseCode(paths[size_t(s)].seq[size_t(k)])] = s;
        if (node.read_occ == -1) continue;
        const auto& occ = occurrences[size_t(node.read_occ)].list;
        node.read_count = occ.size();
        for (const auto& o : occ) {
            const ReadSequence& r = *o.sequence;
            // Only bases within start and stop of the read count, so a k-mer at either edge
            // supports nothing on that side.
            if (o.position > r.start) {
                const int32_t q = inBy[baseCode(r.bases[o.position - 1])];
                if (q != -1) ++paths[size_t(q)].end_support;
            }
            if (int64_t(o.position) + k < r.stop) {
                const int32_t s = outBy[baseCode(r.bases[o.position + k])];
                if (s != -1) ++paths[size_t(s)].start_support;
            }
        }
    }
}

// Grows a selection from strongly supported places and the best single path, then returns what was
// not reached. Each path is scored against its siblings at both ends, and a selected path brings
// in the candidates of its two end nodes.
std::vector<int32_t> KmerPathGraph::unselectedPaths(int maxVars, double errorRate, double minLod,
                                                    double minSeedLod) const {
    std::vector<int32_t> out;
    const PhredRate rate = roundErrorRateToPhred(errorRate);
    if (rate.kind == PhredRateKind::Unusable) return out;
    const double p = rate.kind == PhredRateKind::Zero ? 0.0 : rate.p;
    using Candidate = std::pair<int32_t, double>;
    std::vector<std::vector<Candidate>> asStart(kmers.size()), asEnd(kmers.size());
    std::vector<int> seeds(kmers.size(), 0);
    int32_t best = -1;
    uint64_t bestSupport = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
        const KmerPath& path = paths[i];
        if (path.not_valid) continue;
        const size_t s = size_t(path.start_kmer_id), t = size_t(path.end_kmer_id);
        // An end without siblings keeps score 0, so with a positive minLod the path is no
        // candidate from that end.
        double outScore = 0, inScore = 0;
        if (kmers[s].out_paths.size() >= 2) {
            uint64_t sum = 0;
            for (int32_t q : kmers[s].out_paths) sum += paths[size_t(q)].start_support;
            // The supports of the siblings against the path's own: with 12, 3 and 1 leaving a
            // node, the path with 3 is scored on 13 against 3.
            outScore = edgeSupportScore(clampCount(sum - path.start_support), clampCount(path.start_support), p);
        }
        // Gated on the in-paths it compares with: a lone in-path has no
        // siblings to be told apart from.
        if (kmers[t].in_paths.size() >= 2) {
            uint64_t sum = 0;
            for (int32_t q : kmers[t].in_paths) sum += paths[size_t(q)].end_support;
            inScore = edgeSupportScore(clampCount(sum - path.end_support), clampCount(path.end_support), p);
        }
        if (minLod <= outScore) asStart[s].emplace_back(int32_t(i), outScore);
        if (minLod <= inScore) asEnd[t].emplace_back(int32_t(i), inScore);
        // A path counts towards seeding only if it is strong at both ends; a path from a node to
        // itself counts twice for that node.
        if (outScore >= minSeedLod && inScore >= minSeedLod) {
            ++seeds[s];
            ++seeds[t];
        }
        const uint64_t support = std::max(path.start_support, path.end_support);
        // Equal support is settled by the longer sequence, and after that by the lower id, since a
        // later equal does not replace it.
        if (best < 0 || support > bestSupport ||
            (support == bestSupport && path.seq.size() > paths[size_t(best)].seq.size())) {
            best = int32_t(i);
            bestSupport = support;
        }
    }
    if (best < 0) return out;
    // Lowest score on top; among equal scores the larger id.
    auto later = [](const Candidate& a, const Candidate& b) {
        return a.second > b.second || (a.second == b.second && a.first < b.first);
    };
    std::priority_queue<Candidate, std::vector<Candidate>, decltype(later)> heap(later);
    std::vector<char> expanded(kmers.size(), 0), started(kmers.size(), 0), selected(paths.size(), 0);
    auto expand = [&](size_t n) {
        for (const Candidate& c : asStart[n]) heap.push(c);
        for (const Candidate& c : asEnd[n]) heap.push(c);
        expanded[n] = 1;
    };
    // Keeps the heap from being empty when no node qualifies as a seed. As the lowest score is
    // popped first, DBL_MAX places this entry behind the scored candidates.
    heap.emplace(best, DBL_MAX);
    for (size_t n = 0; n < kmers.size(); ++n)
        if (seeds[n] >= 3) expand(n);
    int branches = 0;
    while (!heap.empty() && branches <= maxVars) {
        const int32_t id = heap.top().first;
        heap.pop();
        // One path can be pushed from both of its end nodes, so repeats are dropped before they
        // count as a branch.
        if (selected[size_t(id)]) continue;
        selected[size_t(id)] = 1;
        const size_t s = size_t(paths[size_t(id)].start_kmer_id), t = size_t(paths[size_t(id)].end_kmer_id);
        // The first path selected from a start node is free and each further one is a branch. The
        // limit is tested before a pop, so with maxVars 1 the path that raises branches to 2 is
        // still selected and then the loop ends.
        if (started[s])
            ++branches;
        else
            started[s] = 1;
        if (!expanded[s]) expand(s);
        if (!expanded[t]) expand(t);
    }
    for (size_t i = 0; i < paths.size(); ++i)
        if (!paths[i].not_valid && !selected[i]) out.push_back(int32_t(i));
    return out;
}

void KmerPathGraph::prune(int maxVars, double initErr, double minLod, double minSeedLod) {
    // The selection is not applied to the graph (see unselectedPaths).
    (void)maxVars;
    (void)initErr;
    (void)minLod;
    (void)minSeedLod;
    mergeLinearKmers();
}

// Builds the records from the far ends backwards: a node's list is made by putting each out-path's
// bases in front of the records of its end node. Each node's list is computed once and reused by
// all paths that lead to it.
void KmerPathGraph::enumeratePaths(std::vector<HaplotypeInfo>& out, bool debug, size_t maxPaths) {
    out.clear();
    std::vector<std::vector<HaplotypeInfo>> lists(kmers.size());
    // The records of each list other than the reference's, held to maxPaths:
    // a list's first records are made from the first ones of the lists it
    // joins, so capping every list keeps the same first records.
    std::vector<size_t> others(kmers.size(), 0);
    std::vector<char> marked(kmers.size(), 0);
    std::vector<std::pair<int32_t, size_t>> stack;
    // The record starts with no bases, because the path joined in front already includes this
    // node's k-mer. A node without any paths therefore yields one record with empty bases.
    auto leaf = [&](int32_t n) {
        const KmerNode& node = kmers[size_t(n)];
        HaplotypeInfo h;
        h.is_ref = node.is_ref;
        h.is_start = node.is_ref && node.is_start;
        h.is_end = node.is_ref && node.is_end;
        lists[size_t(n)].assign(1, h);
        others[size_t(n)] = !h.is_ref;
    };
    auto join = [&](int32_t n, int32_t id) {
        const KmerNode& node = kmers[size_t(n)];
        const KmerPath& p = paths[size_t(id)];
        const size_t t = size_t(p.end_kmer_id);
        std::vector<HaplotypeInfo>& mine = lists[size_t(n)];
        // A node still in progress offers the records it has so far; the
        // count is taken first since t may be this very node.
        const size_t count = lists[t].size();
        // Reserving first is required, not just faster: when t is n, c refers into the list being
        // appended to, and a reallocation would leave it dangling.
        mine.reserve(mine.size() + count);
        for (size_t j = 0; j < count; ++j) {
            const HaplotypeInfo& c = lists[t][j];
            const bool ref = p.is_ref && c.is_ref;
            // Reference records pass even when the cap is reached, so the scan goes on instead of
            // breaking off.
            if (!ref && others[size_t(n)] >= maxPaths) continue;
            others[size_t(n)] += !ref;
            HaplotypeInfo h;
            h.bases = p.seq;
            // The path ends with the k-mer that c.bases begins with, so the first k bases are
            // skipped. A leaf's empty record adds nothing.
            if (c.bases.size() > size_t(k)) h.bases.append(c.bases, size_t(k), std::string::npos);
            h.is_ref = p.is_ref && c.is_ref;
            h.is_start = node.is_ref && node.is_start;
            h.is_end = c.is_end;
            mine.push_back(std::move(h));
        }
    };
    auto done = [&](int32_t n) {
        if (!debug) return;
        fprintf(stderr, "kmer %d%s\n", n, kmers[size_t(n)].in_paths.empty() ? "*" : "");
        const auto& list = lists[size_t(n)];
        for (size_t j = 0; j < list.size(); ++j) fprintf(stderr, "%zu %s\n", j, list[j].toString().c_str());
    };
    for (size_t i = 0; i < kmers.size(); ++i) {
        if (kmers[i].not_valid || !kmers[i].in_paths.empty()) continue;
        postOrderFrom(*this, int32_t(i), marked, stack, leaf, join, done);
        out.insert(out.end(), lists[i].begin(), lists[i].end());
    }
}

// Sums counts from the ends backwards without building sequences: with two bubbles in a row the
// last node has 1, the middle one 1 + 1 = 2 and the first 2 + 2 = 4.
uint64_t KmerPathGraph::countPaths() {
    std::vector<uint64_t> counts(kmers.size(), 0);
    std::vector<char> marked(kmers.size(), 0);
    std::vector<std::pair<int32_t, size_t>> stack;
    auto leaf = [&](int32_t n) { counts[size_t(n)] = 1; };
    auto join = [&](int32_t n, int32_t id) {
        // 0: the end node is still on the stack (a cycle) and counts as one path.
        const uint64_t c = counts[size_t(paths[size_t(id)].end_kmer_id)];
        counts[size_t(n)] = saturatingAdd(counts[size_t(n)], c == 0 ? 1 : c);
    };
    uint64_t total = 0;
    for (size_t i = 0; i < kmers.size(); ++i) {
        if (kmers[i].not_valid || !(kmers[i].in_paths.empty() || int32_t(i) == ref_source)) continue;
        // If the reference source was already reached from another start, the walk returns at once
        // and its stored count is added.
        postOrderFrom(*this, int32_t(i), marked, stack, leaf, join, [](int32_t) {});
        total = saturatingAdd(total, counts[i]);
    }
    return total;
}

void KmerPathGraph::dump(FILE* file) const {
    int validNodes = 0, validPaths = 0;
    for (const KmerNode& n : kmers) validNodes += !n.not_valid;
    for (const KmerPath& p : paths) validPaths += !p.not_valid;
    fprintf(file, "PathGraph_K%d_KC%d_EC%d_RS%d_RE%d{\n", k, validNodes, validPaths, ref_source, ref_sink);
    for (size_t i = 0; i < paths.size(); ++i) {
        const KmerPath& p = paths[i];
        if (p.not_valid) continue;
        // Each end is printed as its node id with the offset in brackets; R marks a reference path
        // and L one flagged by markCycleEdges.
        fprintf(file, "P%zu[%d(%d) %s %d(%d)]%c%c\n", i, p.start_kmer_id, kmers[size_t(p.start_kmer_id)].offset,
                p.seq.c_str(), p.end_kmer_id, kmers[size_t(p.end_kmer_id)].offset, p.is_ref ? 'R' : ' ',
                p.in_cycle ? 'L' : ' ');
    }
    for (size_t i = 0; i < kmers.size(); ++i) {
        const KmerNode& n = kmers[i];
        if (n.not_valid) continue;
        for (int32_t p : n.in_paths) fprintf(file, "%d ", p);
        fprintf(file, "> V%zu(%d)[%d,%d]%s%s%s >", i, n.offset, n.ref_occ, n.read_occ, n.is_ref ? "R" : "",
                n.is_start ? "S" : "", n.is_end ? "E" : "");
        for (int32_t p : n.out_paths) fprintf(file, " %d", p);
        fputc('\n', file);
    }
    fputs("}\n", file);
    // Checks that the lists and the path records agree, for valid nodes only: merged nodes still
    // hold ids that have moved on.
    for (size_t i = 0; i < kmers.size(); ++i) {
        const KmerNode& n = kmers[i];
        if (n.not_valid) continue;
        for (int32_t p : n.in_paths) {
            if (paths[size_t(p)].not_valid) fprintf(stderr, "error : in edge %d of kmer %zu is not valid\n", p, i);
            if (paths[size_t(p)].end_kmer_id != int32_t(i))
                fprintf(stderr, "error : in edge %d of kmer %zu , end kmer id is %d\n", p, i,
                        paths[size_t(p)].end_kmer_id);
        }
        for (int32_t p : n.out_paths) {
            if (paths[size_t(p)].not_valid) fprintf(stderr, "error : in edge %d of kmer %zu is not valid\n", p, i);
            if (paths[size_t(p)].start_kmer_id != int32_t(i))
                fprintf(stderr, "error : in edge %d of kmer %zu , start kmer id is %d\n", p, i,
                        paths[size_t(p)].start_kmer_id);
        }
    }
}

}  // namespace GRAPH
