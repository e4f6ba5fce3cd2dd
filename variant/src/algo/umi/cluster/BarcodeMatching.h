// The strategies that decide which barcode groups merge into which: sorted
// subgroups (singleton or graph matching), word segments for Hamming distance
// 1, and minimizer buckets. Results never depend on the pool or task split.
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "algo/umi/cluster/BarcodeGroups.h"

class BarcodeECCModelByMatch;
class thread_coop;

typedef std::vector<GroupItem*> GroupRun;

// Waits for every task, running pool work meanwhile; rethrows the first
// failure after all have ended.
void waitTasks(thread_coop* pool, std::vector<std::future<void>>& futures);

void correctBySubgroups(const BarcodeECCModelByMatch& model, std::vector<GroupItem*>& items, ReadAndEdList* records,
                        thread_coop* pool);
// One run: fills map, or merges at once (runs of paired reads).
void matchSubgroup(const BarcodeECCModelByMatch& model, GroupRun& run, ReadAndEdList* records, thread_coop* pool,
                   CorrectMap* map);
// Queries hi down to lo; map null merges at once. With a mutex the results go
// to map under it at the end.
void matchSingletons(const BarcodeECCModelByMatch& model, GroupRun& run, int hi, int lo, int lastSingleton,
                     ReadAndEdList* records, CorrectMap* map, std::mutex* mutex);
void matchByGraph(const BarcodeECCModelByMatch& model, GroupRun& run, ReadAndEdList* records, thread_coop* pool,
                  CorrectMap* map);
void findBestEdges(const BarcodeECCModelByMatch& model, const GroupRun& run, int first, int end,
                   std::deque<std::pair<int, int>>& edges, std::mutex* mutex);
// Trees of the arcs candidate -> query: each tree's vertices in breadth-first
// order from its root, roots in topological order. -1 for a cycle.
int getRootedComponents(const std::deque<std::pair<int, int>>& edges, std::vector<std::vector<int>>& components,
                        bool onlyMulti);

void correctBySegments(const BarcodeECCModelByMatch& model, std::vector<GroupItem*>& items, ReadAndEdList* records,
                       thread_coop* pool, int maxLen, int basesPerWord);

void correctByLsh(const BarcodeECCModelByMatch& model, std::vector<GroupItem*>& items, ReadAndEdList* records,
                  thread_coop* pool);
// (hash, position) of each window of w k-mers; none when the barcode is
// shorter than k + w.
void computeMinimizers(const char* tag, int tagLen, int k, int w, std::vector<std::pair<uint64_t, int>>& out);
