// Which assemblers a haplotype caller runs on a region, from its
// assemble_mode, the region's depth and whether given alleles are forced.
#pragma once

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
