// The clip passes shared by the region callers that clean their clips with
// them, and the re-sort such a pass ends with.
#pragma once

#include <vector>

#include "readdata/genome/Locus.h"
#include "readdata/reads/ReadClip.h"

// Appends added (unlinked clips) and sorts all into clip order (stable); every
// link between mate clips follows the clips to their new places.
void sortClipsKeepingMates(std::vector<ReadClip>& clips, const std::vector<ReadClip>& added);

// The large insertion and deletion pass, which keeps large insertions, soft
// clips and deletions near the window edges from dominating assembly and
// scoring: only a few bases next to such an event stay in a clip, and a
// clip is split around a long insertion.
// Cuts the unlinked clips of the window [start, end) so that no clip carries
// more than keep bases of one large event; leaves the vector in clip order
// with its mate links.
void clipLargeIndel(std::vector<ReadClip>& clips, Locus start, Locus end, int keep);
