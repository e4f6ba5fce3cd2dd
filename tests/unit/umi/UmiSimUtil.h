// Helpers of the tests that read the seeded UMI simulator's output.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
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

// The chunk file that umi_chunk_oracle.py wrote into dir, and its chunk
// offsets.
inline std::pair<std::string, std::vector<uint64_t>> chunkFileIn(const std::string& dir) {
    std::pair<std::string, std::vector<uint64_t>> info;
    info.first = dir + "/chunks.bam";
    std::ifstream in(dir + "/offsets.txt");
    for (uint64_t o; in >> o;) info.second.push_back(o);
    return info;
}

// The simulator's dir/families.bam cut into `runs` tag-sorted chunks of one
// chunk file in dir (umi_chunk_oracle.py, shuffled with chunkSeed). Returns
// the file and its chunk offsets; the path is empty when the script failed.
inline std::pair<std::string, std::vector<uint64_t>> chunkFileOfFamilies(const std::string& dir, int runs,
                                                                         int chunkSeed) {
    const std::string root = std::string(QV_TESTDATA_DIR) + "/../";
    const std::string cut = "/usr/bin/python3 '" + root + "tests/unit/umi/umi_chunk_oracle.py' '" + dir +
                            "/families.bam' '" + dir + "' " + std::to_string(runs) + " " + std::to_string(chunkSeed);
    if (system(cut.c_str()) != 0) return {};
    return chunkFileIn(dir);
}

// One chunk file per (runs, chunkSeed) of cuts, in dir/part0, dir/part1, ...:
// every family of dir/source cut by chunkFileOfFamilies. False when a step
// failed.
inline bool cutChunkFiles(const std::string& dir, const std::string& source,
                          const std::vector<std::pair<int, int>>& cuts) {
    for (size_t part = 0; part < cuts.size(); ++part) {
        const std::string sub = dir + "/part" + std::to_string(part);
        if (system(("mkdir -p '" + sub + "' && cp '" + dir + "/" + source + "' '" + sub + "/families.bam'").c_str()) ||
            chunkFileOfFamilies(sub, cuts[part].first, cuts[part].second).first.empty())
            return false;
    }
    return true;
}

// Runs the simulator into dir with the given options after --out and --seed;
// false when it failed.
inline bool simulate(const std::string& dir, int seed, const std::string& options) {
    const std::string root = std::string(QV_TESTDATA_DIR) + "/../";
    return system(("/usr/bin/python3 '" + root + "scripts/umi_sim.py' --out '" + dir + "' --seed " +
                   std::to_string(seed) + " " + options + " >/dev/null")
                      .c_str()) == 0;
}

// The simulator's output for a seed and options, made once and shared by the
// test processes that ask for the same (testutil::sharedFolder); `more`, when
// given, then adds to the folder with the helper scripts of tests/unit named
// in `helpers`, which are part of the key. "" when a step failed. The tests
// only read the folder.
inline std::string sharedSimulation(const std::string& name, int seed, const std::string& options,
                                    const std::vector<std::string>& helpers = {},
                                    const std::function<bool(const std::string&)>& more = nullptr) {
    const std::string root = std::string(QV_TESTDATA_DIR) + "/../";
    std::string key = testutil::readFile(root + "scripts/umi_sim.py");
    for (const std::string& h : helpers) key += '\0' + testutil::readFile(root + "tests/unit/" + h);
    key += '\0' + std::to_string(seed) + '\0' + options;
    return testutil::sharedFolder(name, key, [&](const std::string& dir) {
        return simulate(dir, seed, options) && (!more || more(dir));
    });
}

// Simulated families (seed, single families, pair families) cut into
// `runs` tag-sorted chunks of one chunk file in dir (chunkFileOfFamilies).
inline std::pair<std::string, std::vector<uint64_t>> simulatedChunkFile(const std::string& dir, int seed,
                                                                         int families, int pairs, int runs,
                                                                         int chunkSeed) {
    if (!simulate(dir, seed, "--families " + std::to_string(families) + " --pairs " + std::to_string(pairs)))
        return {};
    return chunkFileOfFamilies(dir, runs, chunkSeed);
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
