// Helpers of the tests that read the seeded UMI simulator's output.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"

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

// The output lines of a Python oracle script of tests/unit (path below it),
// split into words.
inline std::vector<std::vector<std::string>> oracleWords(const std::string& script, const std::string& args) {
    const std::string path = std::string(QV_TESTDATA_DIR) + "/../tests/unit/" + script;
    std::vector<std::vector<std::string>> out;
    for (const std::string& line : testutil::lines(testutil::runOutput("/usr/bin/python3 " + path + " " + args))) {
        std::istringstream in(line);
        std::vector<std::string> words;
        std::string w;
        while (in >> w) words.push_back(w);
        out.push_back(words);
    }
    return out;
}

}  // namespace umisim
