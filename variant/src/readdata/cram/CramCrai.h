// Loading a CRAM file's .crai into per-reference trees of slice entries.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

// One .crai line (or the root of a reference): entries whose ranges lie
// inside this one's are its children.
struct cram_index_node {
    int32_t ref_id = -1;
    int32_t start = INT32_MIN, end = INT32_MAX;  // 1-based, inclusive
    int32_t slice_offset = 0, slice_size = 0;    // from the end of the container header
    int64_t container_offset = 0;
    int32_t slice_number = 0;                    // within its container
    std::vector<cram_index_node> children;       // in file order
};

// Reads cram_path + ".crai" into roots indexed by reference id + 1 (root 0:
// unmapped). Returns 0 (and keeps an index already loaded), or -1 for a
// missing or unreadable file or a reference id below -1.
int cram_index_read_crai(std::vector<cram_index_node>* index, const char* cram_path);

// The entry of reference tid (-1: unmapped) to start looking at for 1-based
// position pos1: the first whose range may cover it, else the last starting
// before it. Null for a reference the index does not hold.
const cram_index_node* cram_index_query(const std::vector<cram_index_node>& index, int tid, int64_t pos1);

// A pair of CRAM virtual offsets, end exclusive (all ones: to the end).
struct cram_chunk {
    uint64_t begin, end;
};
// The slices that may hold reads of tid over 0-based [begin, end), merged
// into chunks in file order: for tid -1, one chunk from the first unmapped
// slice to the end. Returns the number of chunks.
int cram_index_chunks(const std::vector<cram_index_node>& index, int tid, int64_t begin, int64_t end,
                      std::vector<cram_chunk>* chunks);

// Compares the entries (in file order) of roots 0 to count - 1 of two
// loaded indexes, container offsets up to one shift; differences are
// printed to out (may be null). 0 equal, -1 different.
int cram_index_compare(const std::vector<cram_index_node>& a, const std::vector<cram_index_node>& b, int count,
                       FILE* out);

struct cram_file;
// Writes cram_path + ".crai" for a file positioned on its first container
// (the header read): 0; -1 on failure (error bits or a message tell why), no
// index file left behind.
int cram_index_build(cram_file* fd, const char* cram_path);
