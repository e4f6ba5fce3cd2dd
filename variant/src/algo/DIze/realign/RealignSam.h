// Reading back the external aligner's SAM text: every alignment is folded
// into the clip realignment or candidate that its read name points to.
// Read names are PREFIX_MIDDLE_INDEX (see the dumps in RealignDump.h); the
// middle part may itself hold "_" (contig names such as chrUn_x_random).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/DIze/realign/CoverageReader.h"
#include "algo/DIze/junction/RealignCandidate.h"
#include "algo/DIze/realign/RealignDump.h"

// The candidate lists the aligner's reads came from.
struct RealignCandidateLists {
    std::vector<RealignCandidate> invSingle;     // "IS"
    std::vector<RealignCandidate> invDouble;     // "ID"
    std::vector<RealignCandidate> delDupSingle;  // "DS"
    std::vector<RealignCandidate> delDupDouble;  // "DD"
};

// Read-name prefix codes; -1 for an unknown prefix.
enum SvReadPrefix { kPrefixRS = 0, kPrefixDS, kPrefixIS, kPrefixDD, kPrefixID, kPrefixFS, kPrefixFD };
int svReadNamePrefix(const char* text);

// Reads samPath once. clipsByContig: the clips written under "RS", with
// clipRealignments index-aligned to them. coverage/samples: one reader per
// sample prefix; two samples switch on the depth-ratio rules. lenient false
// adds, for "RS" lines, the forward-strand and same-contig checks of "DS"
// and "IS" lines. 0 after the whole file; -1 after reporting on standard
// error a file that cannot be opened or read, or a malformed line (too few
// fields, a name not of three parts, a number that is not one, an index
// past its list); changes made before it stay.
int readRealignedSam(const std::string& samPath, const ClipPointerLists& clipsByContig,
                     std::vector<CoverageReader>& coverage, const std::vector<std::string>& samples,
                     ClipRealignments& clipRealignments, RealignCandidateLists& candidates, int32_t maxSvLen,
                     bool lenient);
