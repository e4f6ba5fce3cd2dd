/*
 * Finds, for barcode groups, a close enough group later in item order and has the reads moved
 * there. Three entry points differ in how they gather candidates: all items as one run, runs that
 * agree on every word but one, or buckets of shared minimizers. Runs are sorted by count, so scans
 * start at the largest group and can stop early. Decisions collect in a CorrectMap applied after
 * matching ends, except that singleton matching of paired reads merges at once. Tasks gather
 * results locally and hand them over under a mutex on the caller's stack, so the caller must wait
 * for them before going on.
 */
#include "algo/umi/cluster/BarcodeMatching.h"

#include <algorithm>
#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/breadth_first_search.hpp>
#include <boost/graph/exception.hpp>
#include <boost/graph/topological_sort.hpp>
#include <boost/graph/two_bit_color_map.hpp>
#include <cstdlib>
#include <map>

#include "algo/umi/cluster/BarcodeECCModel.h"
#include "base/Exception.h"
#include "base/ErrorFormat.h"
#include "base/ThreadCoop.h"
#include "readdata/reads/Read.h"

// Tasks capture the caller's locals by reference, so even after a failure the remaining futures
// are waited for before the stack unwinds. Waits can nest, since a segment task may queue tasks on
// the same pool; running pool work before blocking helps such inner tasks get done.
void waitTasks(thread_coop* pool, std::vector<std::future<void>>& futures) {
    std::exception_ptr first;
    for (auto& f : futures) {
        if (pool) pool->work(0);
        try {
            f.get();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    futures.clear();
    if (first) std::rethrow_exception(first);
}

namespace {

bool negativeMode(const BarcodeECCModelByMatch& m) { return m.mode < 0; }

// Task-local results taken into the shared ones under the call's mutex.
void absorbLocked(CorrectMap& shared, CorrectMap& local, std::mutex* mutex) {
    if (!mutex) {
        shared.absorb(local);
        return;
    }
    std::lock_guard<std::mutex> lock(*mutex);
    shared.absorb(local);
}

void joinRecords(ReadAndEdList* records, std::deque<ReadAndEdList>& parts) {
    if (!records) return;
    for (auto& p : parts) records->insert(records->end(), p.begin(), p.end());
}

}  // namespace

void correctBySubgroups(const BarcodeECCModelByMatch& model, std::vector<GroupItem*>& items, ReadAndEdList* records,
                        thread_coop* pool) {
    if (items.size() < 2) return;
    // The run is a copy, so the sort in matchSubgroup leaves the caller's items in their order.
    GroupRun run(items.begin(), items.end());
    CorrectMap map;
    matchSubgroup(model, run, records, pool, &map);
    applyCorrections(map, records, int(items.size()));
}

void matchSingletons(const BarcodeECCModelByMatch& model, GroupRun& run, int hi, int lo, int lastSingleton,
                     ReadAndEdList* records, CorrectMap* map, std::mutex* mutex) {
    const int n = int(run.size());
    CorrectMap local;
    // Three destinations: a private map when tasks share the result, the caller's map when there
    // is no mutex, or null, which merges inside the loop.
    CorrectMap* into = map && mutex ? &local : map;
    for (int i = hi; i >= lo; --i) {
        GroupItem* q = run[size_t(i)];
        // In negative modes candidates start after the last singleton, so a singleton can only
        // join a group of two or more. Otherwise singletons later in the order count too. With
        // singletons at 0 to 3 and i = 1, the scan ends at index 4 or at index 2.
        const int m = negativeMode(model) ? lastSingleton : i;
        // Merging at once moves entries out of items that lower queries still meet as candidates,
        // hence the request to skip empty ones.
        BestCandidate pick(model, *q, true);
        for (int k = n - 1; k > m; --k)
            if (!pick.consider(run[size_t(k)])) break;
        GroupItem* chosen = pick.chosen();
        if (!chosen) continue;
        if (into)
            into->insert(q, chosen, pick.best());
        else
            mergeItem(*q, *chosen, pick.best(), records, n);
    }
    if (map && mutex) absorbLocked(*map, local, mutex);
}

void matchSubgroup(const BarcodeECCModelByMatch& model, GroupRun& run, ReadAndEdList* records, thread_coop* pool,
                   CorrectMap* map) {
    const int n = int(run.size());
    if (n < 2) return;
    // The items of a run share one segment key, so this sorts them by count and then by tag. The
    // scans below and the threshold breaks in the graph pass rely on it.
    std::sort(run.begin(), run.end(), itemPrecedes);
    if (std::abs(model.mode) % 10 == 1) {
        matchByGraph(model, run, records, pool, map);
        return;
    }
    // Groups merged away in an earlier segment pass sort first with count 0;
    // the singletons follow them.
    int s = 0;
    while (s < n && run[size_t(s)]->count == 0) ++s;
    // Past the zeros the smallest count comes first; if it is not 1, the run has no singletons and
    // nothing to correct in this mode.
    if (s == n || run[size_t(s)]->count != 1) return;
    int j = s;
    while (j + 1 < n && run[size_t(j) + 1]->count == 1) ++j;
    const BAMRead* first = run[size_t(s)]->firstRead();
    // Flag bit 0x1 marks a paired read. Such runs merge directly and write their own records,
    // leaving map untouched; for the others the records are written when the map is applied.
    if (!map || (first && (first->flag & 0x1))) {
        matchSingletons(model, run, j, s, j, records, nullptr, nullptr);
        return;
    }
    if (pool && n >= model.tuning.grpsize) {
        std::mutex mutex;
        std::vector<std::future<void>> futures;
        long counter = 0;
        int hi = j;
        for (int i = j; i >= s; --i) {
            // Adds the number of candidates query i may scan, so tasks are cut by work and not by
            // query count. With n = 6, s = 0, j = 3, a step of 5 and a mode that is not negative,
            // i = 3 and 2 add 2 + 3 and form one task; i = 1 and 0 add 4 + 5 and form the next.
            counter += n - 1 - (negativeMode(model) ? j : i);
            if (counter >= model.tuning.stepsize || i == s) {
                // The bounds are captured by value because hi and i change before the task may
                // run.
                const int h = hi, l = i;
                futures.push_back(coop_async(pool, [&, h, l]() {
                    matchSingletons(model, run, h, l, j, nullptr, map, &mutex);
                }));
                hi = i - 1;
                counter = 0;
            }
        }
        waitTasks(pool, futures);
        return;
    }
    matchSingletons(model, run, j, s, j, records, map, nullptr);
}

void findBestEdges(const BarcodeECCModelByMatch& model, const GroupRun& run, int first, int end,
                   std::deque<std::pair<int, int>>& edges, std::mutex* mutex) {
    const int n = int(run.size());
    std::deque<std::pair<int, int>> local;
    for (int j = first; j < end; ++j) {
        GroupItem* q = run[size_t(j)];
        // A target needs at least twice the query's count less one: 1 for a count of 1, 5 for a
        // count of 3. The 64-bit type keeps the doubling from overflowing.
        const int64_t threshold = 2 * int64_t(q->count) - 1;
        BestCandidate pick(model, *q, false);
        int chosenAt = -1;
        for (int k = n - 1; k > j; --k) {
            GroupItem* c = run[size_t(k)];
            // Counts only fall from here on, so no later candidate can reach the threshold.
            if (c->count < threshold) break;
            const bool go = pick.consider(c);
            // The picker returns a pointer but an edge needs positions, so the index is noted
            // whenever c has just taken the lead.
            if (pick.leading() == c) chosenAt = k;
            if (!go) break;
        }
        if (pick.chosen()) local.emplace_back(j, chosenAt);
    }
    if (mutex) {
        std::lock_guard<std::mutex> lock(*mutex);
        if (edges.empty())
            edges.swap(local);
        else
            edges.insert(edges.end(), local.begin(), local.end());
    } else {
        edges.insert(edges.end(), local.begin(), local.end());
    }
}

namespace {

// Boost passes visitors by value; holding a pointer lets every copy append to the same vector.
struct DiscoverRecorder : public boost::default_bfs_visitor {
    std::vector<int>* out;
    explicit DiscoverRecorder(std::vector<int>* out) : out(out) {}
    template <class V, class G>
    void discover_vertex(V v, const G&) const {
        out->push_back(int(v));
    }
};

}  // namespace

int getRootedComponents(const std::deque<std::pair<int, int>>& edges, std::vector<std::vector<int>>& components,
                        bool onlyMulti) {
    int top = -1;
    for (const auto& e : edges) top = std::max(top, std::max(e.first, e.second));
    if (top < 0) return 0;
    typedef boost::adjacency_list<boost::vecS, boost::vecS, boost::directedS> Graph;
    Graph g(size_t(top) + 1);
    // Arcs run from candidate to query, so a search from a group that joins no other reaches all
    // groups that lead to it, directly or through others.
    for (const auto& e : edges) boost::add_edge(size_t(e.second), size_t(e.first), g);
    std::vector<size_t> order;
    try {
        boost::topological_sort(g, std::back_inserter(order));
    } catch (const boost::not_a_dag&) {
        return -1;
    }
    // Boost emits vertices in reverse topological order. Once turned round, a parent comes before
    // its children, so the first unplaced vertex is a root. Edges (0,2), (1,2) and (2,4) give the
    // tree 4, 2, 0, 1; vertex 3 stands alone and is dropped under onlyMulti.
    std::reverse(order.begin(), order.end());
    std::vector<char> placed(size_t(top) + 1, 0);
    int appended = 0;
    for (size_t v : order) {
        if (placed[v]) continue;
        std::vector<int> reached;
        boost::two_bit_color_map<> colors(boost::num_vertices(g));
        boost::breadth_first_search(g, v, boost::visitor(DiscoverRecorder(&reached)).color_map(colors));
        for (int r : reached) placed[size_t(r)] = 1;
        if (onlyMulti && reached.size() == 1) continue;
        components.push_back(std::move(reached));
        ++appended;
    }
    return appended;
}

void matchByGraph(const BarcodeECCModelByMatch& model, GroupRun& run, ReadAndEdList*, thread_coop* pool,
                  CorrectMap* map) {
    const int n = int(run.size());
    if (!map) return;
    std::deque<std::pair<int, int>> edges;
    if (pool && n >= model.tuning.grpsize) {
        std::mutex mutex;
        std::vector<std::future<void>> futures;
        long counter = 0;
        int first = 0;
        for (int j = 0; j < n; ++j) {
            const int64_t threshold = 2 * int64_t(run[size_t(j)]->count) - 1;
            // Counts the candidates that findBestEdges would meet above the threshold, as the
            // measure of work per task.
            for (int k = n - 1; k > j && run[size_t(k)]->count >= threshold; --k) ++counter;
            if (counter >= model.tuning.stepsize || j == n - 1) {
                const int f = first, e = j + 1;
                futures.push_back(
                    coop_async(pool, [&, f, e]() { findBestEdges(model, run, f, e, edges, &mutex); }));
                first = j + 1;
                counter = 0;
            }
        }
        waitTasks(pool, futures);
    } else {
        findBestEdges(model, run, 0, n, edges, nullptr);
    }
    // Tasks append their edges in the order they finish. Sorting restores one fixed order, and
    // with it the same component order for any task split.
    std::sort(edges.begin(), edges.end());
    std::vector<std::vector<int>> components;
    if (getRootedComponents(edges, components, true) < 0) return;
    for (const auto& comp : components) {
        GroupItem* root = run[size_t(comp[0])];
        for (size_t k = 1; k < comp.size(); ++k) {
            GroupItem* member = run[size_t(comp[k])];
            // Members go straight to the root, not to their direct parent, so the distance is
            // computed anew and may exceed that of any single edge. Members with count 0 were
            // merged in an earlier pass and must not be merged again.
            if (member->count != 0) map->insert(member, root, itemDistance(model, *member, *root));
        }
    }
}

// ---- segments

namespace {

void matchSegmentRuns(const BarcodeECCModelByMatch& model, std::vector<GroupItem*>& items, size_t first, size_t end,
                      ReadAndEdList* records, thread_coop* pool, CorrectMap& map, std::mutex* mutex) {
    CorrectMap local;
    GroupRun run;
    // Each stretch of equal segment keys is matched by itself, so items must already be sorted by
    // key.
    auto flush = [&]() {
        matchSubgroup(model, run, records, pool, &local);
        run.clear();
    };
    for (size_t k = first; k < end; ++k) {
        if (!run.empty() && items[k]->segmentKey != run.front()->segmentKey) flush();
        run.push_back(items[k]);
    }
    if (!run.empty()) flush();
    absorbLocked(map, local, mutex);
}

}  // namespace

void correctBySegments(const BarcodeECCModelByMatch& model, std::vector<GroupItem*>& items, ReadAndEdList* records,
                       thread_coop* pool, int maxLen, int basesPerWord) {
    const size_t n = items.size();
    if (n < 2) return;
    const int bytesPerWord = basesPerWord / 4;
    // Two equally long barcodes that differ in one base differ in one word only. Leaving out each
    // word in turn therefore puts them under the same key in some pass. A maxLen of 10 with 8
    // bases per word needs (10 - 1) / 8 + 1 = 2 passes.
    const int passes = (maxLen - 1) / basesPerWord + 1;
    const int wordBits = 8 * bytesPerWord;
    for (int r = 0; r < passes; ++r) {
        const long o = long(r) * bytesPerWord;
        for (GroupItem* it : items) {
            if (it->packedBytes <= o) continue;
            const int words = int(it->packedBytes / bytesPerWord);
            uint64_t key = 0;
            for (int w = 0; w < words; ++w) {
                uint64_t v = 0;
                for (int b = 0; b < bytesPerWord; ++b)
                    v |= uint64_t(it->packed[long(w) * bytesPerWord + b]) << (8 * b);
                // Word r is set aside and the others are joined into the key. With 16-bit words A,
                // B, C and r = 1, segmentWord is B and the key is A << 16 | C.
                if (w == r)
                    it->segmentWord = v;
                else
                    key = wordBits >= 64 ? v : (key << wordBits) | v;
            }
            it->segmentKey = key;
        }
        std::sort(items.begin(), items.end(), itemPrecedes);
        CorrectMap passMap;
        const size_t step = size_t(model.tuning.segStepsize);
        if (pool && n > step) {
            std::mutex mutex;
            std::vector<std::future<void>> futures;
            // A deque keeps element addresses valid as it grows, so tasks can hold pointers to
            // their parts. Joining the parts in queue order keeps the records independent of task
            // timing.
            std::deque<ReadAndEdList> parts;
            size_t cut = 0, singles = 0, runStart = 0;
            auto queue = [&](size_t f, size_t e) {
                parts.emplace_back();
                ReadAndEdList* part = records ? &parts.back() : nullptr;
                futures.push_back(coop_async(pool, [&, f, e, part]() {
                    matchSegmentRuns(model, items, f, e, part, pool, passMap, &mutex);
                }));
            };
            for (size_t k = 1; k <= n; ++k) {
                if (k == n || items[k]->segmentKey != items[k - 1]->segmentKey) {
                    if (k - runStart == 1) ++singles;
                    runStart = k;
                    // Cuts fall only between runs, so no run is split. Runs of one item cost no
                    // matching and are not counted: with runs of 1, 3 and 2 items and a step of 4,
                    // the first cut comes at k = 6, where 6 - 1 = 5.
                    if (k < n && k - cut - singles >= step) {
                        queue(cut, k);
                        cut = k;
                        singles = 0;
                    }
                }
            }
            queue(cut, n);
            waitTasks(pool, futures);
            joinRecords(records, parts);
        } else {
            matchSegmentRuns(model, items, 0, n, records, pool, passMap, nullptr);
        }
        // Must come before the next pass, whose sort and matching depend on the counts left by
        // these merges.
        applyCorrections(passMap, records, int(n));
    }
}

// ---- minimizers

namespace {

// Every step can be inverted in 64-bit arithmetic, so different k-mer codes never share a hash.
uint64_t hash64shift(uint64_t x) {
    x = ~x + (x << 21);
    x ^= x >> 24;
    x = x + (x << 3) + (x << 8);
    x ^= x >> 14;
    x = x + (x << 2) + (x << 4);
    x ^= x >> 28;
    x = x + (x << 31);
    return x;
}

constexpr size_t kMinimizerChunk = 10000;
constexpr size_t kLshMatchChunk = 1000;

typedef std::map<std::pair<uint64_t, int>, std::vector<GroupItem*>> MinimizerBuckets;

void matchByLsh(const BarcodeECCModelByMatch& model, std::vector<GroupItem*>& items, size_t first, size_t end,
                const MinimizerBuckets& buckets, CorrectMap& map, std::mutex* mutex) {
    CorrectMap local;
    const bool onlySmall = std::abs(model.mode) % 10 == 0;
    for (size_t qi = first; qi < end; ++qi) {
        GroupItem* q = items[qi];
        if (onlySmall && q->count >= 2) continue;
        // When only small groups are queried, a candidate needs just the query's own count;
        // otherwise the rule of findBestEdges applies.
        const int64_t threshold = onlySmall ? q->count : 2 * int64_t(q->count) - 1;
        std::vector<GroupItem*> cands;
        for (const auto& mz : q->minimizers) {
            // Insertions and deletions shift a k-mer along the barcode, so positions up to levDist
            // away on either side are looked up as well.
            for (int off = -model.levDist; off <= model.levDist; ++off) {
                const int p = mz.second + off;
                if (p < 0) continue;
                auto b = buckets.find({mz.first, p});
                if (b == buckets.end()) continue;
                for (GroupItem* c : b->second) {
                    if (c == q) continue;
                    if (c->count < threshold) break;
                    // Buckets run from last to first in item order, so everything after c precedes
                    // q too. Accepting only later items keeps two groups from choosing each other.
                    if (itemPrecedes(c, q)) break;
                    // A candidate can share several minimizers with q but should be compared once.
                    if (std::find(cands.begin(), cands.end(), c) == cands.end()) cands.push_back(c);
                }
            }
        }
        std::sort(cands.begin(), cands.end(), [](const GroupItem* a, const GroupItem* b) { return itemPrecedes(b, a); });
        BestCandidate pick(model, *q, false);
        for (GroupItem* c : cands)
            if (!pick.consider(c)) break;
        if (GroupItem* chosen = pick.chosen()) local.insert(q, chosen, pick.best());
    }
    absorbLocked(map, local, mutex);
}

}  // namespace

void computeMinimizers(const char* tag, int tagLen, int k, int w, std::vector<std::pair<uint64_t, int>>& out) {
    std::vector<std::pair<uint64_t, int>> res;
    const int windows = tagLen - k - w + 1;
    // With k at most 31 the mask shift stays at 62 bits or less, within the 64-bit word.
    if (k < 1 || k > 31 || w < 1 || windows <= 0) {
        out.swap(res);
        return;
    }
    const uint64_t mask = (uint64_t(1) << (2 * k)) - 1;
    std::vector<uint64_t> hashes;
    uint64_t v = 0;
    for (int i = 0; i < tagLen; ++i) {
        const uint8_t code = barcodeBaseIndex[static_cast<unsigned char>(tag[i])];
        // The mask drops the oldest base, leaving the last k. Characters without a code from 0 to
        // 3 are counted as code 0.
        v = ((v << 2) | (code > 3 ? 0 : code)) & mask;
        if (i >= k - 1) hashes.push_back(hash64shift(v));
    }
    for (int t = 0; t < windows; ++t) {
        int at = t;
        for (int x = t + 1; x < t + w; ++x)
            if (hashes[size_t(x)] <= hashes[size_t(at)]) at = x;
        if (res.empty() || res.back().second != at) res.emplace_back(hashes[size_t(at)], at);
    }
    out.swap(res);
}

void correctByLsh(const BarcodeECCModelByMatch& model, std::vector<GroupItem*>& items, ReadAndEdList* records,
                  thread_coop* pool) {
    const size_t n = items.size();
    if (n <= 1) return;
    const int k = model.tuning.klen, w = model.tuning.w;
    const int l0 = int(items[0]->tagLen);
    if (l0 - k - w + 1 <= 0) throw RuntimeError(formatError(ERR_FMT("tag len %d is too short for lsh method\n"), l0));
    auto minimize = [&](size_t f, size_t e) {
        // Tasks write to the minimizers of separate items, so no lock is needed.
        for (size_t i = f; i < e; ++i) computeMinimizers(items[i]->tag, int(items[i]->tagLen), k, w, items[i]->minimizers);
    };
    if (!pool || n <= kMinimizerChunk) {
        minimize(0, n);
    } else {
        std::vector<std::future<void>> futures;
        for (size_t f = 0; f < n; f += kMinimizerChunk) {
            const size_t e = std::min(n, f + kMinimizerChunk);
            futures.push_back(coop_async(pool, [&, f, e]() { minimize(f, e); }));
        }
        waitTasks(pool, futures);
    }
    MinimizerBuckets buckets;
    // Only the first tag's length was checked above; a shorter tag gets no minimizers and takes
    // part neither as query nor as candidate.
    for (GroupItem* it : items)
        for (const auto& mz : it->minimizers) buckets[{mz.first, mz.second}].push_back(it);
    for (auto& b : buckets)
        if (b.second.size() > 1)
            std::sort(b.second.begin(), b.second.end(),
                      [](const GroupItem* a, const GroupItem* c) { return itemPrecedes(c, a); });
    CorrectMap map;
    if (!pool || n <= kLshMatchChunk) {
        matchByLsh(model, items, 0, n, buckets, map, nullptr);
    } else {
        std::mutex mutex;
        std::vector<std::future<void>> futures;
        for (size_t f = 0; f < n; f += kLshMatchChunk) {
            const size_t e = std::min(n, f + kLshMatchChunk);
            futures.push_back(coop_async(pool, [&, f, e]() { matchByLsh(model, items, f, e, buckets, map, &mutex); }));
        }
        waitTasks(pool, futures);
    }
    applyCorrections(map, records, int(n));
}
