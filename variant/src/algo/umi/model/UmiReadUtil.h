// Small read utilities of UMI grouping, consensus and duplicate marking: the
// reads of one UMI group, the reference-skip (N) sections of reads and read
// pairs, and predicates of reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

class BAMRead;
class Read;

// The reads of one UMI group, believed to be copies of one molecule. The
// group never owns its reads.
typedef std::vector<Read*> ReadArray;

// True when the CIGAR holds an N operation.
bool cigar_has_n(const uint32_t* cigar, int n);
bool has_n_cigar(const Read* read);

// The [start, end) reference intervals of the N operations of a CIGAR that
// starts at pos; out is cleared first.
void get_n_sections(const uint32_t* cigar, int n, int pos, std::vector<std::pair<int, int>>& out);
void get_read_n_sections(const Read* read, std::vector<std::pair<int, int>>& out);
// Reference bases the read's N operations skip.
int64_t read_n_length(const Read* read);
// Adds the read's N sections not yet in list and keeps the list sorted by
// (start, end); an empty list is filled as get_read_n_sections does.
void merge_read_n_sections(const Read* read, std::vector<std::pair<unsigned, unsigned>>& list);
// The N sections of first, merged with those of second.
void get_pair_n_sections(const Read* first, const Read* second, std::vector<std::pair<unsigned, unsigned>>& list);

// Both mapped on one contig with overlapping aligned spans; with
// oppositeStrands exactly one of them is reverse.
bool reads_overlap(const Read* a, const Read* b, bool oppositeStrands);

// The UMI code of a read letter: upper-case 'A', 'C', 'G', 'T' 0-3, every
// other byte 4.
constexpr std::array<uint8_t, 256> makeUmiBaseCodeTable() {
    std::array<uint8_t, 256> t{};
    for (int b = 0; b < 256; ++b) t[std::size_t(b)] = b == 'A' ? 0 : b == 'C' ? 1 : b == 'G' ? 2 : b == 'T' ? 3 : 4;
    return t;
}
inline constexpr std::array<uint8_t, 256> umiBaseCodeTable = makeUmiBaseCodeTable();

// The 5' position: end - 1 (plus the trailing soft clip) for a reverse read,
// else start (minus the leading soft clip); withClips false ignores clips.
int64_t unclipped_5prime_pos(const Read* read, bool withClips);

// The last character of the tag's value minus '0'; -1 when the record lacks
// the tag or its value is empty.
int get_tag_last_digit(const BAMRead* read, const char* tag);

// C and G bases (either case) over all bases of the reads; 0 without bases.
double reads_gc_fraction(const ReadArray& reads);
