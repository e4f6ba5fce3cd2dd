/*
 * Builds the text form of a path; flags that are unset leave no placeholder, so a non-reference
 * full-length path shows "SE".
 */
#include "algo/assembler/haplotype/HaplotypeInfo.h"

#include <cstdio>

#include "algo/assembler/haplotype/ScaledScore.h"

std::string HaplotypeInfo::toString() const {
    char tail[64];
    snprintf(tail, sizeof tail, ",score=%d*.00000001", scaledScore(score, 1e8));
    std::string s = "bases=" + bases + ",";
    if (is_ref) s += 'R';
    if (is_start) s += 'S';
    if (is_end) s += 'E';
    return s + tail;
}
