// Helpers of the VCF writer, sorter and merge tests: scratch directory, file
// text, command-line oracles.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/io/IOHandle.h"
#include "../../support/TestUtil.h"

namespace vcfwtest {

using testutil::TempDir;

inline std::string slurp(const std::string& path) { return testutil::readFile(path); }

// Decompressed text of a plain or BGZF file.
inline std::string text(const std::string& path) {
    std::unique_ptr<IOHandle> h = openIOHandleGz(path.c_str(), "r");
    if (!h) return "<missing>";
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = h->read(buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    return out;
}

inline std::string run(const std::string& cmd) { return testutil::runOutput(cmd); }

inline bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

inline std::vector<std::string> dataLines(const std::string& t) {
    std::vector<std::string> out;
    std::istringstream is(t);
    std::string l;
    while (std::getline(is, l))
        if (!l.empty() && l[0] != '#') out.push_back(l);
    return out;
}

// bcftools view with an empty stderr is the strict-parse check.
inline std::string bcftoolsStrict(const std::string& path) {
    return run("bcftools view '" + path + "' 2>&1 >/dev/null");
}

}  // namespace vcfwtest
