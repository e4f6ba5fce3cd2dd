// Which assemblers the haplotype callers run on a region, and the order in
// which their debug listings show a region's haplotypes.
#pragma once

class Haplotype;

// The assemblers of a region by assemble_mode (value 8: the multi-k-mer
// assembler), the depth and whether given alleles force the k-mer one.
struct AssemblerChoice {
    bool featureGraph = false;
    bool kmer = false;
    bool multiKmer = false;
    // The feature-graph assembler also runs when the k-mer one found at
    // most the reference.
    bool featureGraphFallback = false;
};
AssemblerChoice chooseAssemblers(int assembleMode, int resampleDepth, int minDepth, bool given);

// The order of the debug listing: the reference first, then the higher
// score (in millionths), the shorter, the smaller bases.
bool haplotypeOrderLess(const Haplotype* a, const Haplotype* b);
