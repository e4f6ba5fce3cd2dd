// Training intervals by contig index, made from interval lists against the
// contig table of the merged input header.
#pragma once

#include <memory>
#include <vector>

#include "algo/umi/model/UmiBranchTreeModel.h"
#include "readdata/genome/Interval.h"

class IntervalList;

namespace UMI_MODEL {

// The intervals of the list as TidIntervals, contigs in name order (so chr10
// before chr2), touching and overlapping intervals of a contig merged (the
// position lookup finds nothing in an interval that shares a boundary key
// with a later one), ends past a contig's known length cut to it. Throws
// InvalidArgument "Empty interval %s\n" (label) for a list without
// intervals and "Invalid interval %s: %s not found in input header\n" for a
// contig the header lacks.
std::shared_ptr<std::vector<TidInterval>> parseTidIntervals(const char* label, const IntervalList& intervals,
                                                            const std::vector<Contig>& contigs);

// Loads an interval file (any format IntervalList reads), pads every
// interval by pad bases on both sides, then parseTidIntervals with the path
// as label. Throws RuntimeError "Failed to load file %s\n" for a file that
// cannot be loaded.
std::shared_ptr<std::vector<TidInterval>> loadTidIntervals(const char* path, const std::vector<Contig>& contigs,
                                                           int pad);

}  // namespace UMI_MODEL
