// Helpers of the tests that read the seeded UMI simulator's output.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace umisim {

inline bool havePysam() { return system("/usr/bin/python3 -c 'import pysam, numpy' >/dev/null 2>&1") == 0; }

// The bases of a one-contig FASTA file.
inline std::string fastaSequence(const std::string& path) {
    std::ifstream in(path);
    std::string line, seq;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '>') seq += line;
    return seq;
}

}  // namespace umisim
