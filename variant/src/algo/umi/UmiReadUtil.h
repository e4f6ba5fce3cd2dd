// Small read utilities shared by UMI grouping and duplicate marking: the
// reference-skip (N) sections of reads and read pairs.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

class Read;

// True when the CIGAR holds an N operation.
bool cigar_has_n(const uint32_t* cigar, int n);
bool has_n_cigar(const Read* read);

// The [start, end) reference intervals of the N operations of a CIGAR that
// starts at pos; out is cleared first.
void get_n_sections(const uint32_t* cigar, int n, int pos, std::vector<std::pair<int, int>>& out);
void get_read_n_sections(const Read* read, std::vector<std::pair<int, int>>& out);
// Adds the read's N sections not yet in list and keeps the list sorted by
// (start, end); an empty list is filled as get_read_n_sections does.
void merge_read_n_sections(const Read* read, std::vector<std::pair<unsigned, unsigned>>& list);
// The N sections of first, merged with those of second.
void get_pair_n_sections(const Read* first, const Read* second, std::vector<std::pair<unsigned, unsigned>>& list);
