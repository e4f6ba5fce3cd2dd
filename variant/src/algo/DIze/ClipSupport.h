// Support counting of one consensus clip: which plain reads of the scan
// window carry its clipped sequence across the junction in their aligned
// bases (tumour reads add support), carry part of it (intrusions), or, in
// syn mode, reject it (normal reads carrying the junction).
#pragma once

#include <cstdint>
#include <vector>

#include "algo/DIze/SoftClipStruct.h"
#include "readdata/genome/Locus.h"

class Read;

// The walk window of a read: [start, end), narrowed for a pair whose reads
// overlap so that clips beyond the fragment fall outside it.
void fragmentWindow(const Read& read, Locus& begin, Locus& end);

// Changes only r: support, mapping-quality sum, intrusion counts and status.
// bounds: the four values of r's cluster; side s uses [bounds[s], bounds[s + 2]].
void countClipSupport(const std::vector<const Read*>& plainReads, SoftClipStruct& r, const uint32_t bounds[4],
                      int minLen, int tumorIndex, bool synMode);
