// The order in which the haplotype callers list a region's assembled
// haplotypes in their debug output, and that listing.
#pragma once

#include <cstdio>
#include <vector>

class Haplotype;

// The order of the debug listing: the reference first, then the higher
// score (in millionths), the shorter, the smaller bases.
bool haplotypeOrderLess(const Haplotype* a, const Haplotype* b);

// "haplotype after assembleReads:%zu\n", then the haplotypes in that order
// (stable), each as "%d : " and its events against ref.
void printOrderedHaplotypes(FILE* out, const std::vector<Haplotype*>& haplotypes, const Haplotype& ref);
