// One candidate path of an assembly graph, as the graph searches hand it to
// haplotype selection.
#pragma once

#include <string>

struct HaplotypeInfo {
    double score = 0.0;  // log10 score of the path
    std::string bases;   // anchors included when the read list was anchored
    bool is_ref = false;   // every edge is a reference edge
    bool is_start = true;  // begins at the reference start
    bool is_end = true;    // ends at the reference end

    // "bases=%s,%s%s%s,score=%d*.00000001": the flags as R, S and E, the score
    // times 1e8 rounded.
    std::string toString() const;
};
