// Which assembled haplotypes hold each sequence a local assembler read: the
// haplotype callers' assembly histograms and their verbose listing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "algo/assembler/haplotype/ReadSequenceList.h"

class Haplotype;

// Which haplotypes hold each list entry, and where.
struct SequenceMatches {
    std::vector<std::vector<std::pair<size_t, long>>> hits;  // per entry: (haplotype, offset)
    int64_t unmatchedReads = 0;  // entries from firstRead on found in none
};

void matchSequences(const GRAPH::ReadSequenceList& list, size_t firstRead, const std::vector<Haplotype*>& haps,
                    SequenceMatches& m);

// The verbose listing: "read clips matching haps:\n", each entry with
// " (%zu,%ld)" per holding haplotype, "Total %d unmatched reads\n", then
// the haplotypes' read evidence (timed as "assemble_evaluateHaps") headed
// "p_cover\tp_distinct\to_distinct\to_cover\n", each row with the
// haplotype's events against ref.
void printSequenceMatches(FILE* out, const GRAPH::ReadSequenceList& list, const std::vector<Haplotype*>& haps,
                          const SequenceMatches& m, const Haplotype& ref);
