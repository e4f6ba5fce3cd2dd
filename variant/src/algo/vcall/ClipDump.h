// The debug listings of a region's read clips.
#pragma once

#include <cstdio>
#include <vector>

#include "readdata/reads/ReadClip.h"

// "R%d\t%s\t%u\t" with the clip number, the read name and its reference
// start + 1, the clip's bases, then a tab and its qualities + 33 when it has
// them.
void dumpReadClips(FILE* out, const std::vector<ReadClip>& clips);
// The same lines, but clips linked to a mate or padded show their padded
// bases ('Z' for padding) and their mate-capped or padded qualities.
void dumpClips(FILE* out, const std::vector<ReadClip>& clips);
