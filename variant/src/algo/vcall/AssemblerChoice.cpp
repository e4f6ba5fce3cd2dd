// The assembler choice of the haplotype callers.
#include "algo/vcall/AssemblerChoice.h"

AssemblerChoice chooseAssemblers(int assembleMode, int resampleDepth, int minDepth, bool given) {
    AssemblerChoice c;
    c.multiKmer = (assembleMode & 8) != 0;
    const int m = assembleMode & ~8;
    if (given) {
        c.kmer = true;
    } else if (m == 0) {
        c.kmer = true;
    } else if (m == 1 || m == 4) {
        c.featureGraph = minDepth >= resampleDepth;
        c.kmer = !c.featureGraph;
    } else if (m == 2) {
        c.featureGraph = true;
    } else if (m == 3) {
        c.featureGraph = c.kmer = true;
    }
    c.featureGraphFallback = m == 4 && !given;
    return c;
}
