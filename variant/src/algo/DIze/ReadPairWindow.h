// One window task of read-pair clustering: the window's reads are read in
// sub-windows; discordant and mate-unmapped reads count as support of the
// connected-breakend intervals, of the insertion sides of nearby seeded
// breakpoints, and of new breakend pairs whose two breakpoints a discordant
// pair reaches and whose sequences match. The task keeps its findings in its
// own result; the caller merges the results in window order.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "algo/DIze/ClusterPairs.h"

// The shared count of traversed bases and its progress line.
class WindowProgress {
public:
    WindowProgress(uint64_t total, double startTime) : total_(total), start_(startTime) {}
    WindowProgress(const WindowProgress&) = delete;
    WindowProgress& operator=(const WindowProgress&) = delete;
    // Adds bases; prints "DIze 3rd stage: progress ..." when the whole
    // percentage reaches a new multiple of 5.
    void advance(uint64_t bases);
    uint64_t processed();

private:
    std::mutex mutex_;
    const uint64_t total_;
    const double start_;
    uint64_t processed_ = 0;
};

// What every window task reads; borrowed, constant during the traversal.
struct WindowShared {
    const ClusterPairsSettings* settings = nullptr;
    const ClusterPairsData* data = nullptr;
    const std::vector<PMUGroup>* groups = nullptr;
    const std::vector<const Contig*>* contigs = nullptr;
    const SeedGroups* seedGroups = nullptr;
    const std::vector<PointMtStruct*>* seedList = nullptr;
    int sideReach[2] = {520, 620};
    Locus margin = 620;  // how far before the window reads are taken
    Locus ext = 490;     // how far past the window end reads are taken
    unsigned k = 0;      // seed length
    WindowProgress* progress = nullptr;
};

// The reading span of a window: sub-windows from start while below stop;
// limit bounds the keys the window owns.
struct WindowSpan {
    Locus start = 0;
    Locus stop = 0;
    Locus limit = 0;
};
WindowSpan windowSpan(const WindowShared& sh, Locus winStart, Locus winEnd, Locus contigEnd);

// Whether a breakpoint's k-mer set and tried mates can go once the
// sub-windows have reached next: no later read reaches its group.
inline bool windowStatePassed(const PointMtStruct& p, Locus next) { return seedUpbound(p) < next; }

// A window's findings: breakend pairs in breakpoint order with the position
// of their first breakpoint, and insertion pairs by position.
struct WindowResult {
    std::vector<std::pair<uint32_t, std::unique_ptr<BNDIndex>>> breakends;
    InsertionPairs insertions;
};

// Runs one window with the given read cache (set to the window's contig
// here; any earlier position is re-read).
void processWindow(const WindowShared& sh, const ClusterWindow& w, ReadCache& reads, WindowResult& out);
