// The debug locations of the "dbgloc" setting: intervals joined by ','
// (a bare contig is the whole contig, "*" every window) and an optional '#'
// followed by the level (1 when absent, or when it is no whole number: a
// warning then says so).
#pragma once

#include <memory>
#include <vector>

#include "readdata/genome/Interval.h"

struct DebugLocations {
    int level = 0;
    std::vector<Interval> loci;
    std::vector<std::unique_ptr<char[]>> texts;  // the contig names point here

    // Replaces the list; pieces that are no interval are left out.
    void parse(const char* text);
    // The level when an entry matches [begin, end) of contig, else 0.
    int levelFor(const char* contig, Locus begin, Locus end) const;
};
