// Queries threaded through a k-mer path graph: the edges a read clip (or the
// reference) runs through, found by exact (k + 1)-base seeds extended along
// one edge and chained from edge to edge.
#pragma once

#include <cstdint>
#include <vector>

// The edge indices a query runs through, in query order, and where.
struct ReadThread {
    std::vector<uint64_t> edges;
    int32_t edgeOffset = 0;  // in the first edge's sequence, of the first threaded base
    int32_t soff = 0;        // query offset where the threaded stretch starts
    int32_t eoff = 0;        // and ends (exclusive)

    bool empty() const { return edges.empty(); }
    size_t size() const { return edges.size(); }
    uint64_t front() const { return edges.front(); }
    uint64_t operator[](size_t i) const { return edges[i]; }
};

// One seed's exact alignment to one edge, extended as far as it matches.
struct SeedAlign {
    int32_t soff = 0;  // query stretch [soff, eoff)
    int32_t eoff = 0;
    int32_t edge = -1;
    int32_t estart = 0;  // the same stretch in the edge's sequence
    int32_t eend = 0;
};
