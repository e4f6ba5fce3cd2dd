// Sequencing platforms as base-quality calibration sees them: the platform
// table, the matching of a read group's PL text against it, and the key that
// read groups sharing a platform unit are pooled under.
#pragma once

#include <cstdint>
#include <string>

// Platform ids; 0..3 count cycles by position, 5..9 by flow.
enum : int32_t {
    kPlatformIllumina = 0,
    kPlatformSolid = 1,
    kPlatformPacbio = 2,
    kPlatformComplete = 3,
    kPlatformLs454 = 5,
    kPlatformIonTorrent = 6,
    kPlatformCapillary = 8,
    kPlatformHelicos = 9,
};

// The id of the first platform name (in byte order of the names) found
// anywhere in the upper-cased pl; -1 for null or no match.
int32_t matchPlatform(const char* pl);

// "PU" + pu when pu is given (and not null), else "RG" + id.
std::string makeReadGroupKey(const char* id, const char* pu);
