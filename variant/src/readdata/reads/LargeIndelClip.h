// The clip pass that keeps large insertions, soft clips and deletions near
// the window edges from dominating assembly and scoring: only a few bases
// next to such an event stay in a clip, and a clip is split around a long
// insertion. Shared by the callers that clean their region clips with it.
#pragma once

#include <vector>

#include "readdata/genome/Locus.h"
#include "readdata/reads/ReadClip.h"

// Cuts the unlinked clips of the window [start, end) so that no clip carries
// more than keep bases of one large event; leaves the vector in clip order
// with its mate links.
void clipLargeIndel(std::vector<ReadClip>& clips, Locus start, Locus end, int keep);
