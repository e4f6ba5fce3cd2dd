// Genome ranges and contig records shared by the reference, the merged input
// header, interval lists and the sharder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/genome/Locus.h"

// One contig of a contig table. The name is not owned: it points into the text
// of whoever built the table, which must outlive the record.
struct Contig {
    const char* name = nullptr;
    uint32_t reserved = 0;
    uint32_t length = 0;
};

// A contig range [start, end); end LOCUS_MAX means the end of the contig. The
// contig name is not owned (it points into parsed text or a map key).
struct Interval {
    const char* contig = nullptr;
    Locus start = 0;
    Locus end = 0;

    Interval() = default;
    Interval(const char* c, Locus s, Locus e) : contig(c), start(s), end(e) {}

    bool empty() const { return start >= end; }

    // Text form chr, chr:S, chr:S-E, chr:S+LEN (1-based S), or NO_COOR[:...].
    // The numbers are decimal, optionally with ',' thousands separators
    // (1,000); the text is read whole. On success the text is cut at its last
    // ':' and contig points into it; a failed parse leaves the text and the
    // interval as they were and, with why, says what is wrong.
    bool parse(char* text);
    bool parse(char* text, const char** why);

    // "%s:%u-%u" with the start shown 1-based, or "NO_COOR".
    std::string toString() const;
};

// Contig name -> intervals on it; stored intervals point at the map key.
typedef std::map<std::string, std::vector<Interval>> IntervalMap;

// The ',' that ends the interval string starting at piece in a comma list,
// or null when the piece runs to the end of the text. A ',' inside a position
// ("chr1:1,000-2,000") is a thousands separator, not the end of the piece.
char* endOfIntervalPiece(char* piece);

// Appends the comma-separated interval strings of text to map, cutting text in
// place. Prints "Failed to parse interval string %s: %s\n" (the piece and what
// is wrong) and returns false at the first malformed piece (pieces before it
// stay added).
bool parseInterval(char* text, IntervalMap& map);

// Sorts and merges (touching or overlapping) the intervals of every entry,
// dropping empty intervals; erases entries that were empty to begin with.
// Returns the number of intervals left.
size_t mergeIntervalMap(IntervalMap& map);

// Sum of the lengths of the intervals of a map (whole-contig ends counted as
// they stand).
uint64_t intervalMapLength(const IntervalMap& map);
