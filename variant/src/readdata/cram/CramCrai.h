// Loading a CRAM file's .crai into per-reference trees of slice entries.
#pragma once

#include <cstdint>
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
