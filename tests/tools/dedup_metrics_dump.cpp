// Test tool: writes the duplicate metrics table for counters read from
// standard input, one library per line:
//   name paired duped_paired optical_dup unpaired duped_unpaired qcfail
// ("-" for an empty name). Usage: dedup_metrics_dump OUT.txt
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "algo/dedup/DedupMetrics.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: dedup_metrics_dump OUT.txt < counts\n");
        return 2;
    }
    DedupCounters counters;
    std::vector<std::string> names;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string name;
        std::vector<int64_t> c(DC_COUNT, 0);
        if (!(in >> name >> c[DC_PAIRED] >> c[DC_DUPED_PAIRED] >> c[DC_OPTICAL_DUP] >> c[DC_UNPAIRED] >>
              c[DC_DUPED_UNPAIRED] >> c[DC_QCFAIL])) {
            std::fprintf(stderr, "bad line: %s\n", line.c_str());
            return 2;
        }
        c[DC_DUPED] = c[DC_DUPED_PAIRED] + c[DC_DUPED_UNPAIRED];
        names.push_back(name == "-" ? "" : name);
        counters.push_back(c);
    }
    try {
        writeDedupMetrics(counters, names, argv[1], 0, "dedup_metrics_dump");
        // The table is staged as a run's output: it appears on commit.
        if (!commitRunOutputs()) return 1;
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
