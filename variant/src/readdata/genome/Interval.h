// Genome ranges and contig records shared by the reference, the merged input
// header, interval lists and the sharder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/ContigNames.h"
#include "readdata/genome/Locus.h"

// One contig of a contig table. The name is not owned: it points into the text
// of whoever built the table, which must outlive the record.
struct Contig {
    const char* name = nullptr;
    uint32_t reserved = 0;
    uint32_t length = 0;
};

// The contig names interval strings are read against: a text that is one
// contig's whole name may also read as a range on another ("chr2:1").
class IntervalNames {
public:
    IntervalNames() = default;
    explicit IntervalNames(const std::vector<Contig>& contigs);
    bool has(const std::string& name) const {
        uint32_t id = 0;
        return names_.find(name, &id);
    }
    bool anyWithColon() const { return anyColon_; }
    // The names that hold a ',', which a comma list of interval strings
    // cannot carry.
    const std::vector<std::string>& withComma() const { return withComma_; }

private:
    ContigNames names_;
    std::vector<std::string> withComma_;
    bool anyColon_ = false;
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

    // Text form chr, chr:S, chr:S-, chr:S-E, chr:S+LEN (1-based S), or
    // NO_COOR[:...]; a name in braces ({chr2:1}, {chr2:1}:5-10) is the
    // contig's whole name, whatever ':' it holds. The numbers are decimal,
    // optionally with ',' thousands separators (1,000); the text is read
    // whole. On success the text is cut after the name and contig points
    // into it; a failed parse leaves the interval as it was and, with why,
    // says what is wrong.
    bool parse(char* text);
    bool parse(char* text, const char** why);
    // As parse, read against names: an unbraced text that is a whole contig
    // name is that contig unless it also reads as a range on a named contig,
    // which is refused as ambiguous naming both readings.
    bool parse(char* text, const IntervalNames* names, std::string* why);

    // "%s:%u-%u" with the start shown 1-based, or "NO_COOR".
    std::string toString() const;
};

// Contig name -> intervals on it; stored intervals point at the map key.
typedef std::map<std::string, std::vector<Interval>> IntervalMap;

// The ',' that ends the interval string starting at piece in a comma list,
// or null when the piece runs to the end of the text. A ',' inside a position
// ("chr1:1,000-2,000") is a thousands separator, not the end of the piece.
char* endOfIntervalPiece(char* piece);

// Why the comma list at piece begins with a contig name that holds a ','
// (the list would cut it in two), or "" when it does not.
std::string commaNameProblem(const char* piece, const IntervalNames* names);

// Appends the comma-separated interval strings of text to map, cutting text in
// place, read against names when given. Prints "Failed to parse interval
// string %s: %s\n" (the piece and what is wrong) and returns false at the
// first malformed piece (pieces before it stay added).
bool parseInterval(char* text, IntervalMap& map, const IntervalNames* names = nullptr);

// Sorts and merges (touching or overlapping) the intervals of every entry,
// dropping empty intervals; erases entries that were empty to begin with.
// Returns the number of intervals left.
size_t mergeIntervalMap(IntervalMap& map);

// Sum of the lengths of the intervals of a map (whole-contig ends counted as
// they stand).
uint64_t intervalMapLength(const IntervalMap& map);
