// Records that carry candidate junctions and clip realignments between the
// stages of the structural-variant core.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One candidate junction (deletion, duplication or inversion), copied by value.
struct RealignCandidate {
    std::string seq1;     // sequence to realign; the L sequence of two-sided candidates
    std::string contig;
    std::string seq2;     // R sequence of two-sided candidates, else empty
    int32_t groupSupport = 0;  // support of the candidate's clips and their groups
    int32_t pos1 = 0;     // for one-sided candidates, the position realignment may move
    int32_t pos2 = 0;
    int32_t shift1 = 0;   // bases before the junction in seq1
    int32_t shift2 = 0;   // the same in seq2
    int32_t dir = 0;      // 0 two-sided; 1 or -1 one-sided (which breakpoint built it)
    double mapq1a = 0, mapq1b = 0, mapq2a = 0, mapq2b = 0;  // mean MAPQ of the four clips, 0 if absent
    float ratio1 = -1;    // second sample's / first sample's mean depth around pos1, -1 if unknown
    float ratio2 = -1;    // the same around pos2
    std::vector<float> depth1;  // per-sample mean depths around the first breakpoint
    std::vector<float> depth2;  // and around the second
    char refBase = 'N';   // REF column letter
};

// The best realignment found for one clip record.
struct ClipRealignment {
    static constexpr int32_t kNoHit = 2147483647;

    std::string contig;      // contig of the stored alignment; empty until one is stored
    int32_t pos = kNoHit;    // its SAM POS
    int32_t mapq = 0;        // its SAM MAPQ
    int32_t support = 0;     // group support of the clip
    double ratio = 0;        // mean mapping quality of the clip
};
