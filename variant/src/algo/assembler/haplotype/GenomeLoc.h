// A span on one contig: 0-based start, exclusive stop.
#pragma once

#include <cstdint>
#include <string>

struct GenomeLoc {
    int32_t start = 0;
    int32_t stop = 0;
    // Not owned: the contig name held by the merged read header.
    const char* contigName = nullptr;

    // "contig:start+1-stop", cut at 1,023 characters.
    std::string toString() const;
};
