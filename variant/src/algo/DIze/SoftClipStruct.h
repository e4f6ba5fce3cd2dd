// One soft-clip event of one read, or the consensus of several reads that
// share a clipped sequence at one breakpoint side.
#pragma once

#include <cstdint>
#include <map>

class Read;

struct SoftClipStruct {
    uint32_t pos = 0;  // 0-based reference position of the first base right of the junction
    // Borrowed from the fetched reads; valid while they are held.
    const uint8_t* clip = nullptr;
    uint32_t clipLength = 0;
    const uint8_t* anchor = nullptr;
    uint32_t anchorLength = 0;
    // The read the clip bases belong to: junction sequences taken around
    // the clip stay inside its bases.
    const Read* clipRead = nullptr;
    int32_t side = 0;  // 0: clip left of the junction (leading); 1: right of it (trailing)
    int32_t support = 1;
    int32_t mapqSum = 0;
    uint32_t intrusionLength = 0;
    uint32_t seedThresholdLength = 0;  // clip length of the match at the seed-support threshold
    std::map<uint32_t, uint32_t> intrusions;  // intruding length -> reads
    int32_t status = 0;  // 0 usable; 1 taken or counted; 2 rejected
};
