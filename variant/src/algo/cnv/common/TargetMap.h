#pragma once
// The per-contig target tables of the target-based copy-number algos: a
// target file padded, merged or split and checked, or fixed-size bins over
// the reference contigs.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "readdata/genome/Interval.h"
#include "readdata/genome/IntervalList.h"

namespace cnv {

using TargetMap = std::map<std::string, std::vector<IntervalList::Target>>;

// The target checks' messages, formatted in 200 bytes (longer texts are cut).
template <class... Args>
std::string targetMessage(const char* format, Args... args) {
    char buf[200];
    snprintf(buf, sizeof buf, format, args...);
    return buf;
}

// The most bases a target file's targets are padded by on each side. A
// padded target keeps its padded end past its contig's end, and is cut like
// any other: 2147483647 cut each target into millions of empty pieces (2.5
// GB and 14 s for a 48-kb reference), and a megabase already joins every
// target of a panel into whole-contig stretches.
constexpr int kMaxTargetPadding = 1000000;

// Pads every target of list by padding bases on each side; then, with
// minSplit below 0, moves the boundary of overlapping neighbours to their
// midpoint, else sorts and merges each contig's targets and cuts those of
// at least 2 x minSplit bases into pieces. False when the list is neither
// BED nor Picard.
bool buildTargetMap(IntervalList& list, int padding, int minSplit, TargetMap& out);

// InvalidArgument (without an algo name) for a target that does not start
// before its end or that starts before the end of the one before it.
void checkTargetMap(const TargetMap& map);

// Every contig's entry replaced by floor(length / size) unnamed bins of
// size bases, the last one taking the remainder; none for size <= 0 or a
// contig shorter than size. Contig names are borrowed from contigs.
void binContigs(const std::vector<Contig>& contigs, int size, TargetMap& out);

}  // namespace cnv
