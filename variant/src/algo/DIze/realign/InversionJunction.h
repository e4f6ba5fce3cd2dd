// The two junctions of an inversion: from the clip records at its two
// breakpoints (a pair of neighbouring opposite clips each, or a single
// clip), rebuild both junction sequences, check that they fit, and then
// queue a realignment candidate (weak clips) or write an imprecise record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/DIze/realign/CoverageReader.h"
#include "algo/DIze/realign/JunctionText.h"
#include "algo/DIze/junction/PointMtStruct.h"
#include "algo/DIze/junction/RealignCandidate.h"
#include "algo/DIze/junction/SvVcfWriter.h"

// clips: the contig's clip records; first and second: the first clip of
// each breakpoint (the second clip at index + 1 unless that breakpoint is
// single). lists: every contig's clips, for group supports; samples: the
// coverage prefixes of coverage (two give depth ratios). False when the
// clips form no inversion junction (nothing changed); true when a candidate
// was stored, a record written, or the record fell outside [minLen, maxLen].
bool pairInversionJunction(std::vector<PointMtStruct>& clips, unsigned first, unsigned second,
                           const std::string& contig, const SvVcfSink& out, const char* svType,
                           std::vector<JunctionSeq>& junctionSeqs, std::vector<PMUGroup>& groups,
                           const ClipLists& lists, int* counter, std::vector<CoverageReader>& coverage,
                           const std::vector<std::string>& samples, bool firstSingle, bool secondSingle,
                           std::vector<RealignCandidate>& invSingle, std::vector<RealignCandidate>& invDouble,
                           unsigned minLen, unsigned maxLen, bool echo, int32_t maxPairGap);
