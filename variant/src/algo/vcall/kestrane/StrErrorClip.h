// The clip pass that cuts off the read ends showing the error burst a
// sequencer typically reads after a long homopolymer.
#pragma once

#include <vector>

#include "algo/vcall/GivenAlleles.h"
#include "readdata/genome/Locus.h"
#include "readdata/reads/ReadClip.h"

// The length from which a run of one repeated reference base counts.
constexpr int kStrErrorMinRun = 10;

// For each clip of a paired read that overlaps a homopolymer run of ref
// (whose first byte is at refStart): the part read after the run (left of
// it on the reverse strand, right of it on the forward one) is cut off at
// the error nearest the run when it holds at least minErrors bases that
// differ from the reference with a quality above minQual, unless a key of
// given (may be null) lies in or right next to the cut part. Keeps the
// vector in clip order with its mate links; refEnd is not used.
void clipStrErrors(std::vector<ReadClip>& clips, int minErrors, int minQual, std::vector<unsigned char> ref,
                   Locus refStart, Locus refEnd, const RegionVarMap* given);
