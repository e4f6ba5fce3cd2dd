// Test tool: aligns the cases read from standard input with the aligner of
// the calling thread (so "swimpl", "stitch", "swdbg" and "swcap" apply) and
// prints one result line per case on standard output.
//
// Input lines: strategy match mismatch open extend ref alt [band]
// With --stored, every line aligns its alt against the first line's ref,
// stored once (the first line's strategy and scores), and the last number is
// the split hint instead of a band (default -1).
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "algo/assembler/sw/SmithWaterman.h"

using namespace SMITHWATERMAN;

int main(int argc, char** argv) {
    const bool storedMode = argc > 1 && strcmp(argv[1], "--stored") == 0;
    try {
        std::string line;
        std::vector<std::string> alts;
        std::string storedRef;
        std::unique_ptr<Parameters> storedParam;
        std::unique_ptr<SWPairwiseAlignment> storedSw;
        std::vector<std::string> lines;
        while (std::getline(std::cin, line))
            if (!line.empty()) lines.push_back(line);
        size_t longest = 0;
        for (const auto& l : lines) {
            std::istringstream in(l);
            int s, m, x, o, e;
            std::string ref, alt;
            in >> s >> m >> x >> o >> e >> ref >> alt;
            longest = std::max(longest, alt.size());
        }
        for (const auto& l : lines) {
            std::istringstream in(l);
            int s, m, x, o, e, band = 0, hint = -1;
            std::string ref, alt;
            if (!(in >> s >> m >> x >> o >> e >> ref >> alt)) {
                fprintf(stderr, "bad input line: %s\n", l.c_str());
                return 2;
            }
            in >> (storedMode ? hint : band);
            Cigar cigar;
            SWPairwiseAlignmentResult r(&cigar);
            if (storedMode) {
                if (!storedSw) {
                    storedRef = ref;
                    storedParam.reset(new Parameters(m, x, o, e));
                    storedSw.reset(new SWPairwiseAlignment(static_cast<OVERHANG_STRATEGY>(s)));
                    storedSw->reset(storedRef.data(), int(storedRef.size()), int(longest),
                                    *storedParam);
                }
                storedSw->align(alt.data(), int(alt.size()), r, hint);
            } else {
                Parameters p(m, x, o, e);
                SWPairwiseAlignment sw(static_cast<OVERHANG_STRATEGY>(s));
                sw.align(r, ref.data(), int(ref.size()), alt.data(), int(alt.size()), band, p);
            }
            printf("%s %d %d %d %d\n", cigar.empty() ? "*" : cigar.toString().c_str(), r.score,
                   r.alignment_offset, r.ref_end, r.alt_end);
        }
        // A capture file is an output like a run's: in place once committed.
        fflush(nullptr);
        if (!commitRunOutputs()) return 1;
    } catch (const Exception& e) {
        fputs(e.what(), stderr);
        return 1;
    }
    return 0;
}
