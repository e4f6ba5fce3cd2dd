// The sites each partial file of a merge holds, so that a part given twice
// under another name (a copy) or parts of overlapping runs are refused: the
// shards of one sharded run never share a site, and merging them anyway
// would count a site twice.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/ContigNames.h"

class PartSites {
public:
    // Notes that part (an index into the part list) holds a site; a site
    // repeated inside one part (several alleles) counts once.
    void add(uint32_t part, const std::string& contig, uint32_t position);
    // Throws InvalidArgument "<algo>: partial files %s and %s both hold site
    // %s:%u" (1-based) when two parts hold one site.
    void check(const std::string& algo, const std::vector<std::string>& parts);

private:
    ContigNames contigs_;
    // (contig id << 32 | position, part); 16 bytes a site.
    std::vector<std::pair<uint64_t, uint32_t>> sites_;
};
