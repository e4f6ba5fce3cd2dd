// Test tool for the long-read structural-variant files: reads a signature
// file and its coverage file with the stage readers and writes them again,
//   lrsv_dump ref.fa signature signature_out coverage_out
// so that a test can compare the copies with the originals byte for byte.
#include <cstdio>
#include <exception>
#include <vector>

#include "algo/sv/LongReadSvFiles.h"
#include "readdata/genome/FAHandle.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: lrsv_dump ref.fa signature signature_out coverage_out\n");
        return 2;
    }
    try {
        FAHandle ref(argv[1]);
        SvContigTable contigs;
        ref.getContigs(contigs.contigs, contigs.index);
        ReadNameBuffer names;
        std::vector<SvEdgeSignature> sigs;
        readSignatureFile("lrsv_dump", argv[2], contigs, names, sigs);
        FILE* out = fopen(argv[3], "w");
        if (!out) {
            perror(argv[3]);
            return 1;
        }
        for (const SvEdgeSignature& s : sigs) printSignature(out, contigs, s, names);
        if (fclose(out) != 0) return 1;
        SvCoverage cov;
        readCoverageFile("lrsv_dump", std::string(argv[2]) + ".cov", contigs, 100, cov);
        writeCoverageFile("lrsv_dump", argv[4], cov.meanReadLength, cov.parsedReads, cov.bins);
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
