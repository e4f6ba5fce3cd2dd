// The forced haplotypes and trimming events of a region's given alleles.
#pragma once

#include <vector>

#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/vcall/GivenAlleles.h"

// One haplotype per allele with an alt whose REF lies inside ref's window
// (the window's bases with REF replaced by the alt, its CIGAR M/I/D/M) and
// one event per allele inside the window, in map order (an allele without
// alt: a deletion event on ref). The haplotypes' bases live in buffer.
void makeGivenHaplotypes(const RegionVarMap& vars, const Haplotype& ref, std::vector<char>& buffer,
                         std::vector<Haplotype>& haps, std::vector<Event>& events);
